#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "executors/logs/entry.hpp"
#include "executors/logs/entry_index.hpp"
#include "executors/logs/pacing.hpp"
#include "utils/msg_store.hpp"

// OpenCode's conversation, read back from the "[oc-share] " lines of its standard output
// and from the error lines of its standard error.
namespace orvanta::executors::opencode {

using utils::json::Json;

/// The prefix of a share line in the run's standard output (11 bytes).
inline constexpr std::string_view kShareLinePrefix = "[oc-share] ";

/// Turns share events into entries: one text entry per text segment of a message, one
/// tool entry per tool call, each replaced in place as OpenCode reports progress; a
/// segment's text, which grows with every part, is sent again at the pace of
/// `logs::EntryPace`. Touches no store; owned by one task.
class ShareEventProcessor {
public:
    explicit ShareEventProcessor(std::string worktree, logs::Pacing pacing = {})
        : worktree_(std::move(worktree)), pacing_(std::move(pacing)) {}

    struct Output {
        /// The session id of the first readable event, given once.
        std::optional<std::string> session_id;
        std::vector<Json> patches;
    };

    /// One line's text behind the prefix; indices are taken from `provider`.
    Output process(std::string_view text, const logs::EntryIndexProvider& provider);
    /// The replaces that show what text segments hold back, when it is due (or at all,
    /// with `all`).
    std::vector<Json> show_held(bool all);
    /// When held-back text falls due, if any is held.
    std::optional<logs::Pacing::Clock::time_point> held_due() const;

private:
    struct Segment {
        /// The ids of its text parts in their order, and the text of each.
        std::vector<std::string> part_ids;
        std::map<std::string, std::string> part_texts;
        /// The parts' texts joined.
        std::string text;
        std::optional<std::uint64_t> index;
        std::string role;
        logs::EntryPace pace;
    };

    void on_message(const std::string& session_id, const Json& content, const logs::EntryIndexProvider& provider,
                    Output& out);
    void on_part(const std::string& session_id, const Json& content, const logs::EntryIndexProvider& provider,
                 Output& out);
    /// Shows a segment: added when it is new, else grown, to be sent at its pace.
    void emit_segment(const std::string& segment_key, Segment& segment, const std::string& role,
                      const logs::EntryIndexProvider& provider, Output& out);
    void show(Segment& segment, bool all, std::vector<Json>& out);
    std::string segment_key(const std::string& message_key);

    std::string worktree_;
    logs::Pacing pacing_;
    bool session_pushed_ = false;
    std::map<std::string, std::uint64_t> tool_entries_;
    std::map<std::string, Segment> segments_;
    /// Segments grown and not sent since.
    std::set<std::string> unshown_;
    std::map<std::string, std::uint64_t> segment_numbers_;
    std::set<std::string> segment_marks_;
    std::map<std::string, std::string> roles_;
};

/// Whether a standard-error line is one of OpenCode's log lines ("LEVEL date +Nms ...")
/// or begins with "!  ".
bool is_log_or_alert_line(std::string_view line);
/// The error entry of a kept standard-error line: those beginning with "ERROR" or "!  ".
std::optional<logs::NormalizedEntry> error_line_entry(std::string_view line);

/// Starts, on `ex`, the share-event task over the store's share lines and the error-line
/// task over its standard error (with the server's notices), sharing one entry counter.
/// Returns at once.
void normalize_logs(const boost::asio::any_io_executor& ex, std::shared_ptr<utils::msg_store::MsgStore> store,
                    const std::filesystem::path& worktree, logs::Pacing pacing = {});

}  // namespace orvanta::executors::opencode
