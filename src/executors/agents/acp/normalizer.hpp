#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "executors/agents/acp/events.hpp"
#include "executors/logs/action_type.hpp"
#include "executors/logs/entry.hpp"
#include "executors/logs/entry_index.hpp"
#include "executors/logs/pacing.hpp"
#include "utils/msg_store.hpp"

namespace orvanta::executors::acp {

/// What the normaliser knows of one tool call, merged from every line about it.
struct ToolCallState {
    std::string id;
    std::string title;
    std::string kind = "other";
    std::string status = "pending";
    Json content = Json::array();
    std::optional<std::string> path;
    std::optional<Json> raw_input;
    std::optional<Json> raw_output;
    std::uint64_t index = 0;
    /// The status the user's answer gave the call (denied, timed out), kept until the
    /// agent reports a status of its own.
    std::optional<logs::ToolStatus> answered;
};

/// The action and display text of a tool call's entry.
logs::ActionType tool_action(const ToolCallState& state);
std::string tool_display_text(const ToolCallState& state);

/// Turns ACP event lines into conversation patches. Touches no pipe or store: one line
/// in, the patches to push (and the session id to publish) out. Owned by one task.
class AcpLogProcessor {
public:
    explicit AcpLogProcessor(std::string worktree, logs::Pacing pacing = {})
        : worktree_(std::move(worktree)), pacing_(std::move(pacing)) {}

    struct Output {
        std::vector<Json> patches;
        std::optional<std::string> session_id;
    };

    /// One line of standard output; a line that is no event gives nothing.
    Output process_line(std::string_view line, const logs::EntryIndexProvider& provider);
    /// The replaces that show what the streamed message and thought hold back, when it
    /// is due (or at all, with `all`).
    std::vector<Json> show_held(bool all);
    /// When held-back text falls due, if any is held.
    std::optional<logs::Pacing::Clock::time_point> held_due() const;

private:
    using Stream = logs::GrowingText;

    void stream_step(std::optional<Stream>& stream, bool thinking, const Json& block,
                     const logs::EntryIndexProvider& provider, Output& out);
    void tool_call_step(const Json& call, const logs::EntryIndexProvider& provider, Output& out);
    void answer_step(const Json& answer, const logs::EntryIndexProvider& provider, Output& out);
    static void push_tool_entry(const ToolCallState& s, bool is_new, Output& out);
    /// Sends the stream's held-back text, if it is due or `all`.
    void show(std::optional<Stream>& stream, bool thinking, bool all, std::vector<Json>& out);
    /// Ends a stream, its final text shown; the next chunk of its kind starts a new entry.
    void end_stream(std::optional<Stream>& stream, bool thinking, Output& out);
    void end_streams(Output& out) {
        end_stream(message_, false, out);
        end_stream(thought_, true, out);
    }

    std::string worktree_;
    logs::Pacing pacing_;
    std::optional<Stream> message_;
    std::optional<Stream> thought_;
    std::map<std::string, ToolCallState> tool_calls_;
    bool session_published_ = false;
};

/// Starts the line task and the standard-error processor over the process's store, on
/// `ex`, with one shared entry counter that continues after the store's entries.
void normalize_logs(const boost::asio::any_io_executor& ex, std::shared_ptr<utils::msg_store::MsgStore> store,
                    const std::filesystem::path& worktree, logs::Pacing pacing = {});
/// The same on the process-wide runtime.
void normalize_logs(std::shared_ptr<utils::msg_store::MsgStore> store, const std::filesystem::path& worktree);

}  // namespace orvanta::executors::acp
