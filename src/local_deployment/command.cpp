#include "local_deployment/command.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "deployment/container_error.hpp"
#include "utils/log.hpp"

namespace orvanta::local_deployment {

namespace asio = boost::asio;

namespace {

const char* signal_name(int sig) {
    switch (sig) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGKILL: return "SIGKILL";
        default: return "signal";
    }
}

}  // namespace

asio::awaitable<void> kill_process_group(executors::ProcessGroupChild& child, std::chrono::milliseconds grace,
                                         std::string execution_id) {
    if (!child.exit_status()) {
        const pid_t pgid = ::getpgid(child.id());
        if (pgid < 0) throw deployment::ContainerError::kill_failed(std::error_code(errno, std::system_category()));
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
            if (::killpg(pgid, sig) != 0) {
                const std::error_code ec(errno, std::system_category());
                utils::logger("local_deployment::command")
                    ->warn("Failed to send signal {} to process group {}: {}", signal_name(sig), pgid, ec.message());
            }
            // Poll through the grace period so that a group that obeys is not kept waiting.
            const auto until = std::chrono::steady_clock::now() + grace;
            bool exited = false;
            while (!(exited = child.try_wait().has_value()) && std::chrono::steady_clock::now() < until) {
                timer.expires_after(std::chrono::milliseconds(50));
                co_await timer.async_wait(asio::use_awaitable);
            }
            if (exited) break;
        }
    }
    // Whatever the leader did, no member of its group may outlive the stop.
    (void)co_await child.kill();
    if (execution_id.empty()) co_return;
    // A tool may have started a session of its own, out of the group's reach.
    std::vector<executors::ProcessGroupChild::StopStep> steps{{SIGINT, grace}, {SIGTERM, grace}};
    auto ending = executors::end_marked_groups(std::move(execution_id), std::move(steps));
    const std::vector<pid_t> ended = co_await std::move(ending);
    if (!ended.empty())
        utils::logger("local_deployment::command")
            ->info("Ended {} process group(s) that outlived the group of their execution", ended.size());
}

}  // namespace orvanta::local_deployment
