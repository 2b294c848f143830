#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "executors/env.hpp"
#include "executors/agents/claude.hpp"
#include "executors/agents/claude/types.hpp"
#include "executors/agents/spawned.hpp"
#include "executors/logs/pacing.hpp"
#include "utils/msg_store.hpp"

// Running Claude Code: the launch of the child, the start of the control protocol and
// the normalisation of its log. The settings record and its command line belong to the
// executor framework (ClaudeCode); these are the operations behind its agent interface.
namespace orvanta::executors::claude {

/// How long the start-up waits for Claude Code to confirm initialize and a restricting
/// permission mode. Generous, because npx may first have to fetch the package.
inline constexpr std::chrono::minutes kControlAnswerTimeout{10};

/// The mode sent with set_permission_mode: plan, then approvals, then skipping
/// permissions, then an attached approval service decide, in this order.
PermissionMode permission_mode(const ClaudeCode& settings);

/// The PreToolUse hooks sent with initialize, or none.
std::optional<Json> get_hooks(const ClaudeCode& settings);

/// A once-cell of the server's port: the first successful read of the port file fills
/// it for good; a failed read leaves it empty, so the next use reads again. Concurrent
/// first uses wait for one read.
class BackendPortCell {
public:
    /// Throws std::system_error when the port file cannot be read or holds no port.
    boost::asio::awaitable<std::uint16_t> get();

private:
    std::mutex mu_;
    std::optional<std::uint16_t> port_;
};

/// The process-wide cell behind every start.
BackendPortCell& backend_port_cell();

/// Puts the system's own MCP endpoint into `settings.injected_mcp_config` when it is
/// empty, with the port from `cell`. Throws std::system_error when the server's port
/// cannot be learned.
boost::asio::awaitable<void> inject_mcp_config(ClaudeCode& settings, BackendPortCell& cell);
/// The same with the process-wide cell.
boost::asio::awaitable<void> inject_mcp_config(ClaudeCode& settings);

/// The server's port, read once per process from the port file (a failed read is
/// tried again by the next call).
boost::asio::awaitable<std::uint16_t> backend_port();

/// A new conversation. Throws ExecutorError.
/// The arguments are taken by value: the returned awaitable may be started later.
boost::asio::awaitable<SpawnedProcess> spawn(ClaudeCode settings, std::filesystem::path current_dir, std::string prompt,
                                             ExecutionEnv env);
/// A follow-up that forks the session `session_id`. Throws ExecutorError.
boost::asio::awaitable<SpawnedProcess> spawn_follow_up(ClaudeCode settings, std::filesystem::path current_dir,
                                                       std::string prompt, std::string session_id, ExecutionEnv env);
/// Starts the child for a built command line and the start-up task that opens the
/// control protocol and sends the prompt.
boost::asio::awaitable<SpawnedProcess> spawn_internal(const ClaudeCode& settings,
                                                      const std::filesystem::path& current_dir,
                                                      const std::string& prompt, const std::string& command_line,
                                                      const ExecutionEnv& env);

/// Starts the log intake and the error-output processor over the process's store, on
/// `ex`, with one shared entry counter that continues after the store's entries.
void normalize_logs(const boost::asio::any_io_executor& ex, std::shared_ptr<utils::msg_store::MsgStore> store,
                    const std::filesystem::path& worktree, logs::Pacing pacing = {});
/// The same on the process-wide runtime.
void normalize_logs(std::shared_ptr<utils::msg_store::MsgStore> store, const std::filesystem::path& worktree);

}  // namespace orvanta::executors::claude
