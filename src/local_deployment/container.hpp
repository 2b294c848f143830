#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "db/database_service.hpp"
#include "deployment/container_service.hpp"
#include "deployment/hooks.hpp"
#include "db/models/pending_worktree_removal.hpp"
#include "local_deployment/chat_turns.hpp"
#include "local_deployment/chat_worktrees.hpp"
#include "local_deployment/container_parts.hpp"
#include "local_deployment/execution_logs.hpp"
#include "local_deployment/running_executions.hpp"
#include "services/config/config.hpp"
#include "services/git.hpp"
#include "services/terminal/pty_manager.hpp"

namespace orvanta::local_deployment {

using utils::Uuid;

/// The container service of this machine: every execution process of a chat runs as
/// a process group in the chat's worktree. A composition of three parts, each with a
/// concept of its own: the chats' worktrees, the running executions and their logs.
/// The service owns what several parts read (the database, the configuration, the
/// hooks, the timings) and hands each a reference. Shared by reference
/// (`shared_from_this`): the parts' background tasks (child watchers, exit monitors,
/// the clean-up loop) hold it.
class LocalContainerService final : public deployment::ContainerService,
                                    public std::enable_shared_from_this<LocalContainerService> {
public:
    LocalContainerService(boost::asio::any_io_executor executor, db::DatabaseService db,
                          std::shared_ptr<deployment::MsgStoreMap> msg_stores,
                          std::shared_ptr<services::config::SharedConfig> config, ContainerTimings timings = {});

    /// The second step of the assembly, once, before anything runs: the task
    /// services among the hooks drive this container, so they are made after it.
    /// Throws DeploymentError when a required service is missing.
    void attach_hooks(deployment::DeploymentHooks hooks);

    // ContainerService
    db::DbPool& pool() override { return db_.pool(); }
    const db::DatabaseService& database() override { return db_; }
    deployment::MsgStoreMap& msg_stores() override { return logs_.msg_stores(); }
    services::config::SharedConfig& config() override { return *config_; }
    const services::GitService& git() override { return worktrees_.git(); }
    const deployment::DeploymentHooks& hooks() override { return hooks_; }

    boost::asio::awaitable<std::string> create(db::models::Chat chat) override;
    boost::asio::awaitable<std::string> ensure_container_exists(db::models::Chat chat) override;
    boost::asio::awaitable<bool> is_container_clean(db::models::Chat chat) override;
    boost::asio::awaitable<void> copy_project_files(std::filesystem::path source, std::filesystem::path target,
                                                    std::string copy_files) override;
    std::filesystem::path chat_to_current_dir(const db::models::Chat& chat) const override;

    boost::asio::awaitable<void> stop_execution(db::models::ExecutionProcess process,
                                                deployment::StopOutcome outcome = {}) override;
    boost::asio::awaitable<deployment::CommitOutcome> try_commit_changes(db::models::ExecutionContext context) override;
    boost::asio::awaitable<db::models::ExecutionProcess> exit_plan_mode_tool(db::models::ExecutionProcess process,
                                                                             db::models::Chat chat) override;
    /// The one door every run starts through, and the task turns a deletion takes.
    TurnDoor& door() { return door_; }
    /// Through the door: records and starts one action in the chat's worktree.
    boost::asio::awaitable<db::models::ExecutionProcess> start_execution(db::models::Chat chat,
                                                                         executors::ExecutorAction action,
                                                                         db::models::ExecutionProcessRunReason reason);
    /// Through the door: creates the chat's worktree and starts its first action chain.
    boost::asio::awaitable<db::models::ExecutionProcess> start_chat(db::models::Chat chat,
                                                                    executors::ExecutorProfileId profile);
    /// Through the door: starts the ended process's chained next action, if it has one.
    boost::asio::awaitable<void> try_start_next_action(db::models::ExecutionContext context);

    /// Removes the worktrees of deleted tasks as `remove_recorded_worktree` removes
    /// them, taking each off the stored list once its folder is gone, or once what is
    /// at its path proved not to be the worktree (left in place, logged once); one
    /// whose removal failed is tried again at the next start. Never fails; failures
    /// are logged.
    boost::asio::awaitable<void> remove_deleted_worktrees(std::vector<db::models::PendingWorktreeRemoval> removals);

    /// Reads the executions still "running" in the database and starts ending their
    /// process groups (each found by its recorded leader or by the marker its
    /// processes carry; SIGINT, SIGTERM and SIGKILL with `signal_grace` after each) in
    /// the background, then replays the spilled log lines into the stored logs. Every
    /// execution start waits until those groups are gone. The worktrees that deletions
    /// before the stop had still to remove are read here and removed in the
    /// background once those groups are gone.
    boost::asio::awaitable<void> recover_interrupted_executions() override;
    /// Returns once the groups that recover_interrupted_executions() found are gone.
    boost::asio::awaitable<void> interrupted_groups_ended();

    boost::asio::awaitable<deployment::SseStream> get_diff(db::models::Chat chat) override;
    boost::asio::awaitable<deployment::SseStream> get_uncommitted_diff(db::models::Chat chat) override;
    boost::asio::awaitable<std::optional<services::Diff>> get_file_diff_full(db::models::Chat chat, std::string mode,
                                                                             std::optional<std::string> sha,
                                                                             std::string file_path) override;

    // The local service's own
    /// The diff records as SSE events, file contents capped at 51,200 bytes in total.
    static deployment::SseStream diffs_to_sse_stream(std::vector<services::Diff> diffs);

    /// The commit title: the chat's plan step, else the task's title. Never fails.
    boost::asio::awaitable<std::string> build_base_commit_message(const db::models::ExecutionContext& context,
                                                                  std::filesystem::path worktree);
    /// The newest non-blank assistant message in the process's store, cut to 4096
    /// bytes; nothing when the store map is busy, the store is gone or there is none.
    std::optional<std::string> extract_last_assistant_message(Uuid execution_process_id);

    /// Starts the child watcher and the exit monitor of a registered process.
    void spawn_exit_monitor(Uuid execution_process_id,
                            std::optional<executors::OneShotReceiver<executors::ExecutorExitResult>> exit_signal);

    /// Sends the chat's queued draft after a coding-agent run or the cleanup script
    /// that follows one, through the door, when nothing else of the chat runs. A
    /// claimed draft whose send fails is put back into the queue and the failure shown
    /// in the ended run's log; never fails.
    boost::asio::awaitable<void> process_queued_followup(db::models::ExecutionContext context);

    /// The start-up orphaned-worktree pass, then (with `start_loop`) the periodic
    /// loop, detached. Never fails.
    boost::asio::awaitable<void> spawn_worktree_cleanup(bool start_loop = true);
    /// Starts the periodic loop, whose first pass (worktree check and auto-archive)
    /// runs as soon as the groups left by an earlier run are gone; later calls do
    /// nothing.
    void start_periodic_cleanup();
    boost::asio::awaitable<void> cleanup_orphaned_worktrees();
    /// Throws the database error of the chat listing.
    boost::asio::awaitable<void> check_externally_deleted_worktrees();
    boost::asio::awaitable<void> auto_archive_inactive_tasks();

    /// The live terminals, which a stop of a terminal's row ends (set once, at assembly).
    void bind_terminals(std::shared_ptr<services::terminal::PtyManager> terminals);
    /// What is told each time an execution's run ends; set once, before anything runs.
    void on_run_ended(std::function<void(Uuid)> told) { logs_.on_run_ended(std::move(told)); }

    // Inspection (tests, routes)
    ChildMap& children() { return executions_.children(); }
    RunningExecutions& executions() { return executions_; }
    InterruptMap& interrupt_senders() { return executions_.interrupt_senders(); }
    ProcessLogMap& process_logs() { return logs_.process_logs(); }
    const boost::asio::any_io_executor& executor() const { return executor_; }
    const ContainerTimings& timings() const { return timings_; }
    /// Where running processes keep their log lines until they are stored: beside
    /// the database file; nothing for a database without one.
    const std::optional<std::filesystem::path>& log_spill_dir() const { return logs_.spill_dir(); }

private:
    /// The hold the parts' background tasks take on this service.
    ContainerHold hold();

    boost::asio::any_io_executor executor_;
    db::DatabaseService db_;
    std::shared_ptr<services::config::SharedConfig> config_;
    deployment::DeploymentHooks hooks_;
    ContainerTimings timings_;
    // The parts hold references to the members above and the executions to the two
    // parts before them, so they are made after those and destroyed before them.
    ExecutionLogs logs_;
    ChatWorktrees worktrees_;
    // A start goes down from the door to the executions; what a run's end asks to
    // start next they report up, and the service hands it to the door.
    RunningExecutions executions_;
    TurnDoor door_;
};

}  // namespace orvanta::local_deployment
