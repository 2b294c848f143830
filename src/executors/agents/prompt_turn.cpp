#include "executors/agents/prompt_turn.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "executors/error.hpp"
#include "utils/shell.hpp"

namespace orvanta::executors::prompt_turn {

namespace asio = boost::asio;

asio::awaitable<ProcessGroupChild> start(std::string command_line, std::filesystem::path dir,
                                         std::vector<std::pair<std::string, std::string>> env) {
    const auto ex = co_await asio::this_coro::executor;
    utils::process::Command cmd = utils::shell::get_shell_command(command_line);
    cmd.cwd = std::move(dir);
    cmd.env = std::move(env);
    co_return spawn_process_group(ex, cmd, StdinMode::Piped);
}

void add_execution_marker(std::vector<std::pair<std::string, std::string>>& env, const ExecutionEnv& exec_env) {
    if (const auto it = exec_env.vars.find(std::string(kExecutionMarkerVar)); it != exec_env.vars.end())
        env.emplace_back(it->first, it->second);
}

asio::awaitable<void> write_and_close_stdin(ProcessGroupChild& child, std::string text) {
    auto pipe = child.take_stdin();
    if (!pipe) throw ExecutorError::spawn_error(std::make_error_code(std::errc::broken_pipe));
    boost::system::error_code ec;
    if (!text.empty()) co_await asio::async_write(*pipe, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec && ec != boost::asio::error::broken_pipe)
        throw ExecutorError::spawn_error(std::error_code(ec.value(), std::system_category()));
    boost::system::error_code ignored;
    pipe->close(ignored);
}

}  // namespace orvanta::executors::prompt_turn
