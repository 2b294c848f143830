#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "executors/agents/kivcli/messages.hpp"
#include "executors/logs/entry.hpp"
#include "executors/logs/entry_index.hpp"
#include "executors/logs/pacing.hpp"
#include "utils/msg_store.hpp"

namespace orvanta::executors::kivcli {

/// The text of an error entry for a failed result, chosen by its error type; a sign-in
/// failure names the build's sign-up page.
std::string error_result_text(const AgentError& error);
/// The same naming `signup_url`, whose sentence is left out when it is empty.
std::string error_result_text(const AgentError& error, std::string_view signup_url);

/// Turns the agent's lines into conversation patches: streamed text and thinking merged
/// into one entry each until something else comes, tool calls kept until their results
/// arrive. Touches no store; owned by one task.
class KivCliLogProcessor {
public:
    explicit KivCliLogProcessor(std::string worktree, logs::Pacing pacing = {})
        : worktree_(std::move(worktree)), pacing_(std::move(pacing)) {}

    struct Output {
        /// A session id that differs from the last one captured.
        std::optional<std::string> session_id;
        std::vector<Json> patches;
    };

    Output process_line(std::string_view line, const logs::EntryIndexProvider& provider);
    /// The replaces that show what the text and thinking entries hold back, when it is
    /// due (or at all, with `all`).
    std::vector<Json> show_held(bool all);
    /// When held-back text falls due, if any is held.
    std::optional<logs::Pacing::Clock::time_point> held_due() const;

private:
    using Buffer = logs::GrowingText;
    struct ToolRecord {
        std::string name;
        std::optional<Json> input;
        std::optional<Json> result;
        logs::ToolStatus status = logs::ToolStatus::created();
        std::uint64_t index = 0;
    };

    Json tool_patch(const ToolRecord& record, bool is_new) const;
    void show(std::optional<Buffer>& buffer, bool thinking, bool all, std::vector<Json>& out);
    /// Closes a buffer, its final text shown.
    void close(std::optional<Buffer>& buffer, bool thinking, std::vector<Json>& out);

    std::string worktree_;
    logs::Pacing pacing_;
    std::optional<std::string> session_id_;
    std::optional<Buffer> text_;
    std::optional<Buffer> thinking_;
    std::map<std::string, ToolRecord> tools_;
};

/// Starts, on `ex`, the error-output task and the line task over the store's output,
/// sharing one entry counter. Returns at once.
void normalize_logs(const boost::asio::any_io_executor& ex, std::shared_ptr<utils::msg_store::MsgStore> store,
                    const std::filesystem::path& worktree, logs::Pacing pacing = {});

}  // namespace orvanta::executors::kivcli
