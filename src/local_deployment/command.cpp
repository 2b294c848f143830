#include "local_deployment/command.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <unistd.h>


#include "deployment/container_error.hpp"
#include "utils/blocking.hpp"
#include "utils/log.hpp"

namespace orvanta::local_deployment {

namespace asio = boost::asio;

asio::awaitable<void> kill_process_group(executors::ProcessGroupChild& child, std::chrono::milliseconds grace,
                                         std::string execution_id, std::optional<std::filesystem::path> worktree) {
    const pid_t leader = child.id();
    if (!child.exit_status() && ::getpgid(child.id()) < 0)
        throw deployment::ContainerError::kill_failed(std::error_code(errno, std::system_category()));
    // Looked for while the leader lives: a tool in a session of its own that left the
    // worktree is known as the run's only by its parentage, which the leader's end takes.
    std::set<pid_t> escaped;
    if (!execution_id.empty() && !child.exit_status()) {
        auto finding = [leader] { return executors::descendant_groups(leader); };
        escaped = co_await utils::spawn_blocking(std::move(finding));
    }
    // The one escalation, with this stop's grace; whatever the leader did, no member of
    // its group outlives it.
    auto stopping = child.stop_group(executors::ProcessGroupChild::stop_steps(grace));
    (void)co_await std::move(stopping);
    if (execution_id.empty()) co_return;
    // A tool may have started a session of its own, out of the group's reach.
    executors::InterruptedExecution run;
    run.execution_id = std::move(execution_id);
    run.group_id = leader;
    run.worktree = std::move(worktree);
    auto ending = executors::end_run_groups(std::move(run), executors::ProcessGroupChild::stop_steps(grace),
                                            utils::process::kKillWait, std::move(escaped));
    const std::vector<pid_t> ended = co_await std::move(ending);
    if (!ended.empty())
        utils::logger("local_deployment::command")
            ->info("Ended {} process group(s) that outlived the group of their execution", ended.size());
}

}  // namespace orvanta::local_deployment
