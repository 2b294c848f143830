#include "local_deployment/running_executions.hpp"


#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "db/error.hpp"
#include "deployment/container_error.hpp"
#include "executors/action_spawn.hpp"
#include "executors/agents/coding_agent.hpp"
#include "executors/env.hpp"
#include "executors/error.hpp"
#include "utils/log.hpp"

namespace orvanta::local_deployment {

namespace asio = boost::asio;
using db::models::Chat;
using db::models::ExecutionProcess;
using deployment::ContainerError;

namespace {

auto log() { return utils::logger("local_deployment::running_executions"); }

// Whether the action runs an agent that asks the user before it uses a tool.
bool asks_for_approvals(const executors::ExecutorAction& action) {
    auto profile = deployment::coding_agent_profile(action);
    return profile && executors::takes_approvals(profile->executor);
}

}  // namespace

RunningExecutions::RunningExecutions(deployment::ContainerService& container, asio::any_io_executor executor,
                                     const db::DatabaseService& db, const services::config::SharedConfig& config,
                                     const deployment::DeploymentHooks& hooks, const ContainerTimings& timings,
                                     ChatWorktrees& worktrees, ExecutionLogs& logs, ContainerHold hold)
    : container_(container),
      executor_(std::move(executor)),
      db_(db),
      config_(config),
      hooks_(hooks),
      timings_(timings),
      worktrees_(worktrees),
      logs_(logs),
      hold_(std::move(hold)) {}

std::optional<deployment::StopOutcome> RunningExecutions::stop_claim(const Uuid& id) {
    std::lock_guard lock(claims_mu_);
    auto it = claims_.find(id);
    if (it == claims_.end()) return std::nullopt;
    return it->second;
}

void RunningExecutions::set_stop_claim(const Uuid& id, deployment::StopOutcome outcome) {
    std::lock_guard lock(claims_mu_);
    claims_.insert_or_assign(id, outcome);
}

void RunningExecutions::clear_stop_claim(const Uuid& id) {
    std::lock_guard lock(claims_mu_);
    claims_.erase(id);
}

asio::awaitable<void> RunningExecutions::open_log(Uuid id) { (void)co_await logs_.open(id); }

asio::awaitable<void> RunningExecutions::start(Chat chat, ExecutionProcess process, executors::ExecutorAction action) {
    if (stopping_.load()) throw ContainerError::other("The server is stopping: no run starts now");
    // An agent of the earlier run may still work in this very worktree.
    co_await interrupted_groups_ended();
    if (!chat.container_ref) throw ContainerError::other("Container ref not found for task chat");
    const std::filesystem::path current_dir(*chat.container_ref);

    // An agent that asks gets the bridge to the user, and one that does not gets nothing:
    // no request is ever answered without the user.
    std::shared_ptr<executors::ExecutorApprovalService> approvals;
    if (asks_for_approvals(action)) {
        if (!hooks_.approvals) throw ContainerError::other("No approval service for an agent that asks for approvals");
        approvals = hooks_.approvals->executor_bridge(process.id);
    }
    executors::ExecutionEnv env;

    std::optional<db::models::Task> task;
    std::optional<db::models::Project> project;
    try {
        task = co_await Chat::parent_task(pool(), chat);
        if (task) project = co_await db::models::Task::parent_project(pool(), *task);
    } catch (const db::DatabaseError& e) {
        throw ContainerError::database(e);
    }
    if (!task) throw ContainerError::other("Task not found for task chat");
    if (!project) throw ContainerError::other("Project not found for task");

    env.insert("OV_PROJECT_NAME", project->name);
    env.insert("OV_PROJECT_ID", project->id.to_string());
    env.insert("OV_TASK_ID", task->id.to_string());
    env.insert("OV_CHAT_ID", chat.id.to_string());
    if (chat.branch) env.insert("OV_CHAT_BRANCH", *chat.branch);
    // Whatever the group starts carries this, so that a server started after a crash
    // can tell the survivors of this run from unrelated processes.
    env.insert(std::string(executors::kExecutionMarkerVar), process.id.to_string());

    // The store exists before the child, so that whatever happens next, the failure
    // path of the start finds it, writes the failure into it and ends it.
    std::shared_ptr<ProcessLog> process_log;
    if (auto opened = co_await logs_.process_logs().get(process.id)) process_log = std::move(*opened);
    else process_log = co_await logs_.open(process.id);

    std::optional<executors::SpawnedProcess> spawned;
    try {
        spawned = co_await executors::spawn(action, current_dir, std::move(approvals), env);
    } catch (const executors::ExecutorError& e) {
        throw ContainerError::executor(e);
    }

    auto& child = spawned->group_child;
    if (auto out = child.take_stdout()) process_log->spawn_reader(std::move(*out), false);
    if (auto err = child.take_stderr()) process_log->spawn_reader(std::move(*err), true);
    {
        // The record lets a later start end this group should the server die first;
        // without it the marker alone still finds the group.
        std::optional<std::string> error;
        std::optional<std::string> leader = executors::process_identity(child.id());
        try {
            co_await ExecutionProcess::record_process_group(pool(), process.id, child.id(), std::move(leader));
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (error) log()->warn("Failed to record the process group of execution {}: {}", process.id, *error);
    }

    co_await children_->insert(process.id, std::make_shared<ChildHandle>(std::move(child)));
    if (spawned->interrupt_request) {
        co_await interrupts_->insert(process.id,
                                     std::make_shared<InterruptSender>(std::move(*spawned->interrupt_request)));
    }
    spawn_exit_monitor(process.id, std::move(spawned->finish_signal));
}

asio::awaitable<void> RunningExecutions::finish_failed_start(Uuid id, std::string message) {
    co_await logs_.push_stderr(id, std::move(message));
    co_await logs_.finish(id, false);
    co_await interrupts_->remove(id);
    // A child registered before the failure has no monitor of its own to reap it.
    if (auto handle = co_await children_->remove(id)) {
        auto guard = co_await (*handle)->lock.write();
        (void)co_await (*handle)->child.kill();
    }
    // What a start that failed half-way had begun may have left its group already.
    co_await end_run_processes(id);
}

asio::awaitable<void> RunningExecutions::end_interrupted_groups() {
    std::vector<db::models::RecordedProcessGroup> recorded;
    std::optional<std::string> error;
    try {
        recorded = co_await ExecutionProcess::find_running_process_groups(pool());
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) log()->error("Failed to read the process groups of interrupted executions: {}", *error);
    // Nothing recorded running: no process can carry a marker worth a look.
    if (recorded.empty()) co_return;

    std::vector<executors::InterruptedExecution> interrupted;
    for (const auto& r : recorded) {
        executors::InterruptedExecution e;
        e.execution_id = r.id.to_string();
        if (r.group_id) e.group_id = static_cast<pid_t>(*r.group_id);
        e.leader = r.leader;
        interrupted.push_back(std::move(e));
    }
    // The list is fixed here, before anything new can run: a start waits for the
    // gate, so no execution of this server exists while the groups are sought, and
    // none of its rows is among those read.
    auto gate = co_await interrupted_gate_.write();
    asio::co_spawn(executor_, end_groups_in_background(std::move(interrupted), std::move(gate), hold_()),
                   asio::detached);
}

asio::awaitable<void> RunningExecutions::end_groups_in_background(std::vector<executors::InterruptedExecution> groups,
                                                                  utils::AsyncRwLock::WriteGuard gate,
                                                                  std::shared_ptr<const void> keep) {
    auto steps = executors::ProcessGroupChild::stop_steps(timings_.signal_grace);
    std::vector<pid_t> ended;
    std::optional<std::string> error;
    try {
        ended = co_await executors::end_interrupted_groups(std::move(groups), std::move(steps));
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) log()->error("Failed to end the process groups of interrupted executions: {}", *error);
    if (!ended.empty()) log()->info("Ended {} process group(s) left running by an earlier run", ended.size());
    gate.release();
    (void)keep;
}

asio::awaitable<void> RunningExecutions::interrupted_groups_ended() {
    auto pass = co_await interrupted_gate_.read();
}

}  // namespace orvanta::local_deployment
