#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "executors/agents/cursor/events.hpp"
#include "executors/logs/action_type.hpp"
#include "executors/logs/plain_text_processor.hpp"
#include "executors/logs/entry_index.hpp"
#include "executors/logs/pacing.hpp"
#include "utils/msg_store.hpp"

namespace orvanta::executors::cursor {

/// The short tool name shown on a tool-use entry.
std::string tool_name(const CursorToolCall& call);
/// The action and display text of a started call; reads only its arguments.
std::pair<logs::ActionType, std::string> to_action_and_content(const CursorToolCall& call, std::string_view worktree);

/// Turns Cursor's output lines into conversation patches: stream-json events become
/// the model line, assistant text and tool entries, and every other line goes to error
/// entries. Touches no store. Owned by one task.
class CursorLogProcessor {
public:
    CursorLogProcessor(std::string worktree, logs::EntryIndexProvider provider, logs::Pacing pacing = {});

    struct Output {
        std::vector<Json> patches;
        std::optional<std::string> session_id;
    };
    Output process_line(std::string_view line);
    /// The replaces that show what the assistant text and the plain text hold back, when
    /// it is due (or at all, with `all`).
    std::vector<Json> show_held(bool all);
    /// When held-back text falls due, if any is held.
    std::optional<logs::Pacing::Clock::time_point> held_due() const;

private:
    void plain_text(std::string_view line, Output& out);
    /// Ends the assistant's run of text, its final text shown.
    void end_assistant(Output& out);

    std::string worktree_;
    logs::EntryIndexProvider provider_;
    logs::Pacing pacing_;
    logs::PlainTextLogProcessor text_;
    bool model_reported_ = false;
    bool session_reported_ = false;
    std::optional<logs::GrowingText> assistant_;
    std::unordered_map<std::string, std::uint64_t> calls_;
};

/// Starts the line task and the standard-error processor over the process's store, with
/// one shared entry counter that continues after the store's entries.
void normalize_logs(const boost::asio::any_io_executor& ex, std::shared_ptr<utils::msg_store::MsgStore> store,
                    const std::filesystem::path& worktree, logs::Pacing pacing = {});
void normalize_logs(std::shared_ptr<utils::msg_store::MsgStore> store, const std::filesystem::path& worktree);

}  // namespace orvanta::executors::cursor
