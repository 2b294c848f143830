/*
 * Launches one agent process and hands it its prompt. The coroutine settles the approval file
 * first, then spawns the shell command as a process group with a piped standard input, writes the
 * prompt and closes the pipe. The returned process therefore already has its whole input.
 */
#include "executors/agents/cursor/executor.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "executors/error.hpp"
#include "executors/agents/cursor/mcp.hpp"
#include "executors/process_group.hpp"
#include "utils/blocking.hpp"
#include "utils/log.hpp"
#include "utils/shell.hpp"

namespace orvanta::executors::cursor {

namespace asio = boost::asio;

asio::awaitable<SpawnedProcess> spawn_agent(std::string command_line, std::filesystem::path dir, std::string prompt,
                                            ExecutionEnv env) {
    const auto ex = co_await asio::this_coro::executor;
    // The agent must never read an approval file half written by us: it starts after this.
    auto trust = [dir]() { ensure_mcp_server_trust(dir); };
    // The approval step does blocking file work, so it is awaited off this coroutine's executor.
    // It logs its own failures, so a failed approval does not stop the launch.
    co_await utils::spawn_blocking(std::move(trust));

    utils::process::Command cmd = utils::shell::get_shell_command(command_line);
    cmd.cwd = dir;
    if (const auto it = env.vars.find(std::string(kExecutionMarkerVar)); it != env.vars.end())
        cmd.env.emplace_back(it->first, it->second);
    utils::logger("executors::cursor::executor")->debug("Spawning Cursor with command {}", command_line);
    ProcessGroupChild child = spawn_process_group(ex, cmd, StdinMode::Piped);

    // A write failure is stored rather than thrown on the spot, so the pipe is closed and the
    // child killed before the exception leaves.
    std::optional<std::error_code> failed;
    if (auto in = child.take_stdin()) {
        if (!prompt.empty()) {
            boost::system::error_code ec;
            const std::size_t n =
                co_await asio::async_write(*in, asio::buffer(prompt), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) failed = std::error_code(ec.value(), std::system_category());
            else if (n == 0) failed = std::make_error_code(std::errc::io_error);
        }
        // Closing gives the child end-of-file, also when the prompt is empty and nothing was
        // written. The close result has its own variable so it cannot replace a write error.
        boost::system::error_code ignored;
        in->close(ignored);
    }
    if (failed) {
        (void)co_await child.kill();
        throw ExecutorError::spawn_error(*failed);
    }
    co_return SpawnedProcess{std::move(child), std::nullopt, std::nullopt};
}

}  // namespace orvanta::executors::cursor
