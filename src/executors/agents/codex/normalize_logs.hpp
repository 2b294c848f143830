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

#include "executors/agents/codex/records.hpp"
#include "executors/logs/entry.hpp"
#include "executors/logs/entry_index.hpp"
#include "executors/logs/pacing.hpp"
#include "utils/json/error.hpp"
#include "utils/msg_store.hpp"

// The conversation of a Codex execution, read back from the log the executor wrote:
// Codex's JSON-RPC lines and the executor's own records.
namespace orvanta::executors::codex {

using utils::json::Json;

struct CommandState {
    std::optional<std::uint64_t> index;
    std::string command;
    std::string stdout_text;
    std::string stderr_text;
    std::string call_id;
    std::optional<std::string> formatted_output;
    logs::ToolStatus status = logs::ToolStatus::created();
    std::optional<std::int32_t> exit_code;
    /// The pace at which the entry is sent again while its output grows.
    logs::EntryPace output_pace;

    logs::NormalizedEntry to_normalized_entry() const;
};

struct McpToolState {
    std::optional<std::uint64_t> index;
    std::string server;
    std::string tool;
    std::optional<Json> arguments;
    std::optional<logs::ToolResult> result;
    logs::ToolStatus status = logs::ToolStatus::created();

    logs::NormalizedEntry to_normalized_entry() const;
};

struct WebSearchState {
    std::optional<std::uint64_t> index;
    std::optional<std::string> query;
    logs::ToolStatus status = logs::ToolStatus::created();

    logs::NormalizedEntry to_normalized_entry() const;
};

struct PatchEntry {
    std::optional<std::uint64_t> index;
    std::string path;
    std::vector<logs::FileChange> changes;
    std::string call_id;
    logs::ToolStatus status = logs::ToolStatus::created();

    logs::NormalizedEntry to_normalized_entry() const;
};

/// One (relative path, changes) pair per file of Codex's change map; none when the
/// map does not read as one.
std::optional<std::vector<std::pair<std::string, std::vector<logs::FileChange>>>> convert_file_changes(
    const Json& changes, std::string_view worktree);

/// Turns the log's lines into conversation patches and session ids pushed into the
/// store. Touches no pipe: one line in, its pushes out, so recorded logs drive it
/// directly. Owned by one task; not thread-safe.
class CodexLogNormalizer {
public:
    CodexLogNormalizer(std::shared_ptr<utils::msg_store::MsgStore> store, std::string worktree,
                       logs::EntryIndexProvider provider, logs::Pacing pacing = {});

    void handle_line(std::string_view line);
    /// Shows the streamed texts and command outputs whose held-back growth is due (all of
    /// it, with `all`: at the end of the output). A delta only grows its entry; call this
    /// at the end of each chunk of output, so that a growing entry is sent at its pace,
    /// not once a delta.
    void show_held(bool all = false);
    /// When held-back growth falls due, if any is held.
    std::optional<logs::Pacing::Clock::time_point> held_due() const;

private:
    using StreamingText = logs::GrowingText;
    enum class Kind { Assistant, Thinking };

    bool handle_conversation_response(const Json& value);
    /// The user's answer to a call that waited for one: a call that is not to run ends.
    void on_approval_answer(const ApprovalRecord& approval);
    bool handle_session_configured(const Json& params);
    /// Hands an event to the handler of its "type" (the table in the source); other
    /// types are ignored.
    void handle_event(const Json& msg);
    void close_streaming_texts();
    /// Ends a streamed text, showing first what it holds that was not shown yet.
    void end_streaming_text(std::optional<StreamingText>& slot);
    void update_streaming_text(Kind kind, const std::string& text, bool replace);
    /// A piece of streamed text of one kind: the other kind's entry ends, the text goes
    /// into this kind's entry (a `whole` text replaces it and ends it).
    void stream_text(Kind kind, const std::string& text, bool whole);
    void add_session_header(const std::string& model, const Json* effort);
    std::uint64_t add(const logs::NormalizedEntry& entry);
    void replace(std::uint64_t index, const logs::NormalizedEntry& entry);
    /// Replaces a tracked call's entry with its current state; `what` names the call
    /// in the error logged when it never got an entry.
    template <class State>
    void show_again(const State& state, std::string_view what);
    /// Takes the call's state out of its table; none when the call is not tracked.
    template <class State>
    static std::optional<State> take_call(std::map<std::string, State>& calls, const std::string& call_id);

    void on_error(const Json& msg);
    void on_warning(const Json& msg);
    void on_background_event(const Json& msg);
    void on_agent_message_delta(const Json& msg);
    void on_agent_message(const Json& msg);
    void on_reasoning_delta(const Json& msg);
    void on_reasoning(const Json& msg);
    void on_reasoning_section_break(const Json& msg);
    void on_session_configured(const Json& msg);
    void on_exec_approval(const Json& msg);
    void on_exec_begin(const Json& msg);
    void on_exec_delta(const Json& msg);
    void on_exec_end(const Json& msg);
    void on_mcp_begin(const Json& msg);
    void on_mcp_end(const Json& msg);
    void on_web_search_begin(const Json& msg);
    void on_web_search_end(const Json& msg);
    void on_patch_approval(const Json& msg);
    void on_patch_begin(const Json& msg);
    void on_patch_end(const Json& msg);
    void on_plan_update(const Json& msg);
    void on_view_image(const Json& msg);

    std::shared_ptr<utils::msg_store::MsgStore> store_;
    std::string worktree_;
    logs::EntryIndexProvider provider_;
    logs::Pacing pacing_;
    std::optional<StreamingText> assistant_;
    std::optional<StreamingText> thinking_;
    std::set<std::string> completed_reasoning_;
    std::map<std::string, CommandState> commands_;
    /// Commands whose output grew since their entry was last sent.
    std::vector<std::string> unshown_commands_;
    std::map<std::string, McpToolState> mcp_calls_;
    std::map<std::string, WebSearchState> web_searches_;
    std::map<std::string, std::vector<PatchEntry>> patches_;
};

/// Starts, on `ex`, the error-output task and the line task over the store (history,
/// then live, to its end), sharing one entry counter that continues after the store's
/// entries. Returns at once.
void normalize_logs(const boost::asio::any_io_executor& ex, std::shared_ptr<utils::msg_store::MsgStore> store,
                    const std::filesystem::path& worktree, logs::Pacing pacing = {});
void normalize_logs(std::shared_ptr<utils::msg_store::MsgStore> store, const std::filesystem::path& worktree);

}  // namespace orvanta::executors::codex
