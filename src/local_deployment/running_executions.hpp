#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "db/database_service.hpp"
#include "db/write_retry.hpp"
#include "db/models/chat.hpp"
#include "db/models/execution_process.hpp"
#include "deployment/container_service.hpp"
#include "deployment/hooks.hpp"
#include "deployment/locked_map.hpp"
#include "executors/actions.hpp"
#include "executors/async_queue.hpp"
#include "executors/agents/spawned.hpp"
#include "executors/process_group.hpp"
#include "local_deployment/chat_worktrees.hpp"
#include "local_deployment/container_parts.hpp"
#include "local_deployment/execution_logs.hpp"
#include "local_deployment/turn_place.hpp"
#include "services/config/config.hpp"
#include "services/terminal/pty_manager.hpp"
#include "utils/async_rw_lock.hpp"

namespace orvanta::local_deployment {

/// A running process group and the lock that the child watcher, the stop and the
/// exit monitor take before touching it.
struct ChildHandle {
    explicit ChildHandle(executors::ProcessGroupChild c, std::filesystem::path folder = {})
        : child(std::move(c)), worktree(std::move(folder)) {}
    utils::AsyncRwLock lock;
    executors::ProcessGroupChild child;
    /// Where the run works: what it started there is found even without its marker.
    const std::filesystem::path worktree;
};

using ChildMap = deployment::LockedMap<std::shared_ptr<ChildHandle>>;
using InterruptSender = executors::OneShotSender<executors::InterruptRequest>;
using InterruptMap = deployment::LockedMap<std::shared_ptr<InterruptSender>>;

/// What the child watcher reports: the exit status, or why it could not get one.
using ExitReport = std::variant<executors::ExitStatus, std::string>;

/// The summary an agent writes, without a one-line preamble before a heading.
std::string clean_summary(std::string_view text);

/// What the end of a run asks to start after it. The executions start neither
/// themselves: they report it to whoever assembled them (the door starts it), so
/// that every start goes down one way.
struct RunSequel {
    enum class Kind {
        /// The ended run's chained next action (it completed and names one).
        NextAction,
        /// The chat's queued draft, if one waits and nothing else of the chat runs.
        QueuedDraft,
    };
    Kind kind = Kind::NextAction;
    db::models::ExecutionContext context;
};
/// Starts what a run's end reported; why it did not start when it failed or was
/// refused (told in the ended run's log), none when it started or there was nothing to
/// start. Never throws.
using SequelStarter = std::function<boost::asio::awaitable<std::optional<std::string>>(RunSequel)>;

/// The execution processes the container runs, from their start to what follows
/// their exit: the process groups and their interrupt senders, the stops in
/// progress, the exit monitors and the commit after a run. Every start comes from
/// the turn door with its rows read; what a run's end asks to start next (the chained
/// next action, a queued follow-up) is reported up (`on_sequel`), not started here.
/// The worktrees and the logs are the container's other parts.
class RunningExecutions {
public:
    RunningExecutions(boost::asio::any_io_executor executor, const db::DatabaseService& db,
                      const services::config::SharedConfig& config, const deployment::DeploymentHooks& hooks,
                      const ContainerTimings& timings, ChatWorktrees& worktrees, ExecutionLogs& logs,
                      ContainerHold hold);
    RunningExecutions(const RunningExecutions&) = delete;
    RunningExecutions& operator=(const RunningExecutions&) = delete;

    /// Who starts what a run's end reports (set once, at assembly, before anything runs).
    void on_sequel(SequelStarter start) { sequel_ = std::move(start); }

    ChildMap& children() { return *children_; }
    InterruptMap& interrupt_senders() { return *interrupts_; }

    /// The live terminals, which a stop of a terminal's row ends (set once, at assembly).
    void bind_terminals(std::shared_ptr<services::terminal::PtyManager> terminals) { terminals_ = std::move(terminals); }

    /// Records and starts one action where the door found the run's place: sets the
    /// task in progress, opens the run's log, writes the execution's row (and its
    /// agent session's), spawns the process group and its exit monitor and starts the
    /// log's normaliser; the new process as read back. Every way out after the row
    /// was written leaves it in a final state when the start fails; a row that could
    /// not be written leaves nothing, its task or chat gone is `Gone`.
    boost::asio::awaitable<db::models::ExecutionProcess> start(TurnPlace place, executors::ExecutorAction action,
                                                               db::models::ExecutionProcessRunReason reason);
    /// Throws the stop's refusal once the server stops, for a request that would change
    /// what it has (stop or drop runs) before its start is refused.
    void refuse_when_stopping() const;
    /// Stops the process group and records `outcome` once it is gone. A record that
    /// fails (a full disk) does not fail the stop: it is tried again in the background.
    boost::asio::awaitable<void> stop(db::models::ExecutionProcess process, deployment::StopOutcome outcome);
    /// Ends every run as a stop does, at once for all, each row's end written with
    /// `notice` in its conversation; from now on no run starts. A stop that fails is
    /// tried again for up to `retry_limit`. Returns once every run has ended and the
    /// groups an earlier run left are gone (the server stops). Never fails.
    boost::asio::awaitable<void> stop_all(std::string notice,
                                          std::chrono::milliseconds retry_limit = std::chrono::seconds(15));
    /// SIGKILL at once to every run's group and every process found as a run's (its
    /// marker, its worktree), and to what an earlier run left that is still being
    /// ended; no grace, no row written. Blocks for up to `limit`: for a server that
    /// exits right after. From now on no run starts.
    void kill_all_now(std::chrono::milliseconds limit);
    /// Reads the executions still "running" in the database, and those an earlier
    /// start was still ending when it was stopped, and ends their process groups in
    /// the background (each found by its recorded leader or by the marker its
    /// processes carry), escalating SIGINT, SIGTERM and SIGKILL with `signal_grace`
    /// after each. The list is kept beside the database until they are gone, since
    /// their rows are closed before then. Returns once the list is read and kept: every
    /// start waits until those groups are gone. Without any nothing is scanned. Never
    /// fails.
    boost::asio::awaitable<void> end_interrupted_groups();
    /// Returns once the groups left by an earlier run are gone (at once when there
    /// were none).
    boost::asio::awaitable<void> interrupted_groups_ended();

    boost::asio::awaitable<deployment::CommitOutcome> try_commit_changes(db::models::ExecutionContext context);
    /// The commit title: the chat's plan step, else the task's title. Never fails.
    boost::asio::awaitable<std::string> build_base_commit_message(const db::models::ExecutionContext& context,
                                                                  std::filesystem::path worktree);

    /// Starts the child watcher and the exit monitor of a registered process.
    void spawn_exit_monitor(Uuid execution_process_id,
                            std::optional<executors::OneShotReceiver<executors::ExecutorExitResult>> exit_signal);

    /// Reports the chat's queued draft to be sent after the run ended in `context`
    /// (a coding-agent run, or the cleanup script that follows one); why it did not go
    /// is shown in the ended run's log. Never fails.
    boost::asio::awaitable<void> report_queued_draft(db::models::ExecutionContext context);

private:
    db::DbPool& pool() const { return db_.pool(); }
    /// Spawns the process of a freshly written row and registers its child and exit
    /// monitor.
    boost::asio::awaitable<void> spawn_recorded(const TurnPlace& place, const db::models::ExecutionProcess& process,
                                                const executors::ExecutorAction& action);
    /// Ends whatever a failed start left behind.
    boost::asio::awaitable<void> finish_failed_start(Uuid execution_process_id, std::string message);

    /// Hears each failed write of a final status that is tried again, with the pause.
    using CompletionWait = std::function<void(const db::WriteFailure&, std::chrono::milliseconds)>;
    /// Writes a run's final status under the one write-retry policy (`db::kWriteRetry`):
    /// a busy database and a full disk are waited out. The last failure when it gave up.
    boost::asio::awaitable<std::optional<db::WriteFailure>> write_completion(
        Uuid id, db::models::ExecutionProcessStatus status, std::optional<std::int64_t> exit_code,
        CompletionWait waiting);
    /// Tries the record again under the one write-retry policy.
    boost::asio::awaitable<void> record_stop_later(Uuid id, deployment::StopOutcome outcome);
    /// Ends what is left of a run: its group (also once its leader is gone) and every
    /// process that carries its marker in a group or session of its own. Never fails.
    boost::asio::awaitable<void> end_run_processes(Uuid id);
    /// One run of `stop_all`, tried again until `retry_until` while it fails; never fails.
    boost::asio::awaitable<void> stop_for_shutdown(Uuid id, std::string notice,
                                                   std::chrono::steady_clock::time_point retry_until);
    /// Writes a stop's final status; the error's text when it could not be written.
    boost::asio::awaitable<std::optional<std::string>> record_stop(Uuid id, deployment::StopOutcome outcome);
    boost::asio::awaitable<void> child_watcher(Uuid id, executors::OneShotSender<ExitReport> report);
    boost::asio::awaitable<void> exit_monitor(
        Uuid id, executors::OneShotReceiver<ExitReport> report,
        std::optional<executors::OneShotReceiver<executors::ExecutorExitResult>> exit_signal);
    boost::asio::awaitable<void> update_executor_session_summary(Uuid id);
    boost::asio::awaitable<bool> try_start_next_plan_step(const db::models::ExecutionContext& context);
    boost::asio::awaitable<void> record_after_head_commit(Uuid id);
    boost::asio::awaitable<void> end_groups_in_background(std::vector<executors::InterruptedExecution> groups,
                                                          utils::AsyncRwLock::WriteGuard gate,
                                                          std::shared_ptr<const void> keep);
    void spawn_auto_push(std::filesystem::path worktree, std::string branch, std::string token, Uuid chat_id);

    /// Beside the database: the groups an earlier run left, kept while they are being
    /// ended; none for a database in memory.
    std::optional<std::filesystem::path> interrupted_record_path() const;

    /// The runs whose processes a second stop signal kills, kept apart from the child
    /// map so that a kill without waiting can read them.
    void remember_run(const Uuid& id, executors::InterruptedExecution run);
    void forget_run(const Uuid& id);

    /// Stops in progress, and the status each will record.
    std::optional<deployment::StopOutcome> stop_claim(const Uuid& id);
    void set_stop_claim(const Uuid& id, deployment::StopOutcome outcome);
    void clear_stop_claim(const Uuid& id);
    /// Whether a start of this run is under way: its row is written, its child may not be.
    bool starting(const Uuid& id);

    boost::asio::any_io_executor executor_;
    const db::DatabaseService& db_;
    const services::config::SharedConfig& config_;
    const deployment::DeploymentHooks& hooks_;
    const ContainerTimings& timings_;
    ChatWorktrees& worktrees_;
    ExecutionLogs& logs_;
    ContainerHold hold_;
    std::shared_ptr<services::terminal::PtyManager> terminals_;
    SequelStarter sequel_;
    std::shared_ptr<ChildMap> children_ = std::make_shared<ChildMap>();
    std::shared_ptr<InterruptMap> interrupts_ = std::make_shared<InterruptMap>();
    std::mutex claims_mu_;
    std::unordered_map<Uuid, deployment::StopOutcome> claims_;
    // Runs from before their row is written until their child is registered or the start failed.
    std::unordered_set<Uuid> starting_;
    // Set once the server stops: no run starts after it.
    std::atomic<bool> stopping_{false};
    // Held for writing while the groups of an earlier run are being ended.
    utils::AsyncRwLock interrupted_gate_;
    std::mutex runs_mu_;
    std::unordered_map<Uuid, executors::InterruptedExecution> runs_;
    // What an earlier run left, while it is being ended.
    std::vector<executors::InterruptedExecution> interrupted_;
};

}  // namespace orvanta::local_deployment
