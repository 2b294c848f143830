#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "executors/agents/claude/claude_json.hpp"
#include "executors/logs/entry.hpp"
#include "executors/logs/entry_index.hpp"
#include "executors/logs/pacing.hpp"
#include "utils/chunk_lines.hpp"
#include "utils/msg_store.hpp"

namespace orvanta::executors::claude {

using utils::log_msg::LogMsg;

/// Claude Code's own stream, or Amp's, which rewrites the conversation from its start
/// at every user message.
enum class ClaudeLogMode { ClaudeCode, Amp };

/// Turns parsed stream-JSON lines into conversation patches. Touches no pipe or store:
/// one line in, the patches to push out, so recorded transcripts drive it directly.
/// Owned by one task; not thread-safe.
class ClaudeLogProcessor {
public:
    explicit ClaudeLogProcessor(ClaudeLogMode mode = ClaudeLogMode::ClaudeCode, logs::Pacing pacing = {})
        : pacing_(std::move(pacing)), mode_(mode) {}

    /// The patch messages of one line, in push order, each written as text with no
    /// tree in between; indices are taken from `provider`.
    std::vector<LogMsg> normalize_line(ClaudeJson line, std::string_view worktree,
                                       const logs::EntryIndexProvider& provider);

    /// The replace patches of streamed blocks whose held-back growth is due (all of it,
    /// with `all`). A delta only grows its block's entry, which is sent at its pace: at
    /// most once for the deltas of a chunk of output, and whole before the next other
    /// line.
    std::vector<LogMsg> show_held(bool all);
    /// When held-back growth falls due, if any is held.
    std::optional<logs::Pacing::Clock::time_point> held_due() const;

    /// Starts, on `ex`, the intake task that reads `stdout_chunks` (the store's standard
    /// output, history then live, up to its end marker) and pushes the conversation
    /// back into the store.
    static void process_logs(const boost::asio::any_io_executor& ex, std::shared_ptr<utils::msg_store::MsgStore> store,
                             utils::msg_store::TextStream stdout_chunks, std::string worktree,
                             logs::EntryIndexProvider provider, ClaudeLogMode mode, logs::Pacing pacing = {});

private:
    struct ToolCallRecord {
        std::string tool_name;
        std::string content;
        ClaudeToolData tool;
        std::uint64_t index = 0;
        /// The entry as it was last sent, which the user's answer to its approval updates.
        logs::NormalizedEntry entry;
    };
    struct StreamedBlock {
        bool thinking = false;
        std::string text;
        std::optional<std::uint64_t> index;
        logs::EntryPace pace;
    };
    struct StreamedMessage {
        std::string role;
        std::map<std::uint64_t, StreamedBlock> blocks;
    };

    void announce_model(const ClaudeMessage& m, const logs::EntryIndexProvider& provider, std::vector<LogMsg>& out);
    void on_system(lines::System& s, const ClaudeJson& line, const logs::EntryIndexProvider& provider,
                   std::vector<LogMsg>& out);
    void on_assistant(ClaudeMessage& m, std::string_view worktree, const logs::EntryIndexProvider& provider,
                      std::vector<LogMsg>& out);
    void on_user(ClaudeMessage& m, const logs::EntryIndexProvider& provider, std::vector<LogMsg>& out);
    void on_approval_response(const lines::ApprovalResponse& answer, const logs::EntryIndexProvider& provider,
                              std::vector<LogMsg>& out);
    void on_stream_event(ClaudeStreamEvent& e, const logs::EntryIndexProvider& provider, std::vector<LogMsg>& out);
    static logs::NormalizedEntry streamed_entry(const StreamedBlock& block);
    void apply_delta(StreamedMessage& msg, std::uint64_t index, const ClaudeContentBlockDelta& delta,
                     const logs::EntryIndexProvider& provider, std::vector<LogMsg>& out);

    std::optional<std::string> model_name_;
    std::optional<std::string> current_message_;
    std::unordered_map<std::string, ToolCallRecord> tool_calls_;
    std::unordered_map<std::string, StreamedMessage> streamed_;
    /// Blocks (message id, block index) grown by deltas and not sent since.
    std::vector<std::pair<std::string, std::uint64_t>> unshown_;
    logs::Pacing pacing_;
    ClaudeLogMode mode_;
};

/// The conversation entry of a text or thinking block (none for text outside an
/// assistant message, and for tool results).
std::optional<logs::NormalizedEntry> content_item_to_entry(const ClaudeContentItem& item, std::string_view role,
                                                           std::string_view worktree);

/// The line task of one process, without the stream that feeds it: standard-output
/// text in, conversation patches and the session id pushed into the store.
class ClaudeLogIntake {
public:
    ClaudeLogIntake(std::shared_ptr<utils::msg_store::MsgStore> store, std::string worktree,
                    logs::EntryIndexProvider provider, ClaudeLogMode mode, logs::Pacing pacing = {});

    /// Handles every complete line of `text` (after what earlier calls left over), then
    /// sends the streamed blocks whose growth is due.
    void on_stdout(std::string_view text);
    /// Sends the streamed blocks whose growth is due (all of it, with `all`).
    void show_held(bool all);
    /// When held-back growth falls due, if any is held.
    std::optional<logs::Pacing::Clock::time_point> held_due() const;
    /// The end of the output: leftover text without a line feed goes into a system message.
    void finish();

private:
    /// `size` is the line's length as written, longer than `line` when it was cut.
    void handle_line(std::string_view line, std::size_t size);
    void push_system_message(std::string text);
    /// Counts a line that is no record; the first one's warning is kept for the end.
    void unreadable(std::string_view error, std::size_t size, std::string preview);

    std::shared_ptr<utils::msg_store::MsgStore> store_;
    std::string worktree_;
    logs::EntryIndexProvider provider_;
    ClaudeLogProcessor processor_;
    utils::ChunkLines lines_;
    bool session_id_reported_ = false;
    std::uint64_t unreadable_lines_ = 0;
    std::string first_unreadable_;
};

/// The warning's preview of an unreadable line: the line up to `limit` bytes, cut back
/// to a character boundary.
std::string_view preview_of(std::string_view line, std::size_t limit);

}  // namespace orvanta::executors::claude
