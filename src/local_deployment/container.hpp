#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "db/database_service.hpp"
#include "utils/async_rw_lock.hpp"
#include "deployment/container_service.hpp"
#include "deployment/hooks.hpp"
#include "deployment/locked_map.hpp"
#include "executors/async_queue.hpp"
#include "executors/agents/spawned.hpp"
#include "executors/process_group.hpp"
#include "local_deployment/process_log.hpp"
#include "services/terminal/pty_manager.hpp"
#include "services/config/config.hpp"
#include "services/git.hpp"

namespace orvanta::local_deployment {

using utils::Uuid;

/// A running process group and the lock that the child watcher, the stop and the
/// exit monitor take before touching it.
struct ChildHandle {
    explicit ChildHandle(executors::ProcessGroupChild c) : child(std::move(c)) {}
    utils::AsyncRwLock lock;
    executors::ProcessGroupChild child;
};

using ChildMap = deployment::LockedMap<std::shared_ptr<ChildHandle>>;
using InterruptSender = executors::OneShotSender<executors::InterruptRequest>;
using InterruptMap = deployment::LockedMap<std::shared_ptr<InterruptSender>>;
using ProcessLogMap = deployment::LockedMap<std::shared_ptr<ProcessLog>>;

/// What the child watcher reports: the exit status, or why it could not get one.
using ExitReport = std::variant<executors::ExitStatus, std::string>;

/// Timings of the container service; tests shorten them.
struct ContainerTimings {
    std::chrono::milliseconds child_poll{250};
    std::chrono::milliseconds interrupt_wait{5000};
    std::chrono::milliseconds signal_grace{2000};
    /// How long the exit monitor waits for the output pipes to close after an exit.
    std::chrono::milliseconds output_drain{10000};
    std::chrono::milliseconds store_release_pause{50};
};

/// The auto-archive settings in their SQLite form.
struct ArchiveThreshold {
    std::string modifier;  ///< "-96 hours", "-7 days", "-30 days"
    std::string name;      ///< "Hours96", "Days7", "Days30"
};
/// Nothing for "never".
std::optional<ArchiveThreshold> archive_threshold(services::config::AutoArchiveAfter setting);

/// `CLEANUP_INTERVAL_SECS` as a period: whole seconds above zero, else 1800.
std::chrono::seconds cleanup_interval_from_env();

/// Whether `ENABLE_WORKTREE_ORPHAN_CLEANUP` switches the orphaned-worktree pass on:
/// "1", "true", "yes" or "on" in any letter case; unset, empty, "0" and any other
/// value leave it off.
bool orphan_cleanup_enabled_from_env();

/// The summary an agent writes, without a one-line preamble before a heading.
std::string clean_summary(std::string_view text);

/// The text cut to at most `limit` bytes on a character boundary, with "..." added
/// when something was cut.
std::string truncate_summary(std::string_view text, std::size_t limit = 4096);

/// The container service of this machine: every execution process of a chat runs as
/// a process group in the chat's worktree. Shared by reference (`shared_from_this`):
/// its background tasks (child watchers, exit monitors, the clean-up loop) hold it.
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
    deployment::MsgStoreMap& msg_stores() override { return *msg_stores_; }
    services::config::SharedConfig& config() override { return *config_; }
    const services::GitService& git() override { return git_; }
    const deployment::DeploymentHooks& hooks() override { return hooks_; }

    boost::asio::awaitable<std::string> create(db::models::Chat chat) override;
    boost::asio::awaitable<std::string> ensure_container_exists(db::models::Chat chat) override;
    boost::asio::awaitable<bool> is_container_clean(db::models::Chat chat) override;
    boost::asio::awaitable<void> copy_project_files(std::filesystem::path source, std::filesystem::path target,
                                                    std::string copy_files) override;
    std::filesystem::path chat_to_current_dir(const db::models::Chat& chat) const override;

    boost::asio::awaitable<void> start_execution_inner(db::models::Chat chat, db::models::ExecutionProcess process,
                                                       executors::ExecutorAction action) override;
    boost::asio::awaitable<void> finish_failed_start(Uuid execution_process_id, std::string message) override;
    boost::asio::awaitable<void> stop_execution(db::models::ExecutionProcess process,
                                                deployment::StopOutcome outcome = {}) override;
    boost::asio::awaitable<deployment::CommitOutcome> try_commit_changes(db::models::ExecutionContext context) override;
    void spawn_stream_raw_logs_to_db(Uuid execution_process_id) override;
    /// Ends the process groups of executions still "running" in the database (each
    /// found by its recorded leader or by the marker its processes carry), escalating
    /// SIGINT, SIGTERM and SIGKILL with `signal_grace` after each, then replays the
    /// spilled log lines into the stored logs.
    boost::asio::awaitable<void> recover_interrupted_executions() override;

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

    /// Starts a queued follow-up of the chat after a coding-agent run or the cleanup
    /// script that follows one; never fails.
    boost::asio::awaitable<void> process_queued_followup(db::models::ExecutionContext context);
    /// As above; throws ContainerError. A claimed draft whose send fails is put back
    /// into the queue and the failure shown in the ended run's log.
    boost::asio::awaitable<void> try_consume_queued_followup(db::models::ExecutionContext context);

    /// The start-up orphaned-worktree pass, then (with `start_loop`) the periodic
    /// loop, detached. Never fails.
    boost::asio::awaitable<void> spawn_worktree_cleanup(bool start_loop = true);
    /// Starts the periodic loop, whose first pass (worktree check and auto-archive)
    /// runs at once; later calls do nothing.
    void start_periodic_cleanup();
    boost::asio::awaitable<void> cleanup_orphaned_worktrees();
    /// Throws the database error of the chat listing.
    boost::asio::awaitable<void> check_externally_deleted_worktrees();
    boost::asio::awaitable<void> auto_archive_inactive_tasks();

    /// The live terminals, which a stop of a terminal's row ends (set once, at assembly).
    void bind_terminals(std::shared_ptr<services::terminal::PtyManager> terminals) { terminals_ = std::move(terminals); }

    // Inspection (tests, routes)
    ChildMap& children() { return *children_; }
    InterruptMap& interrupt_senders() { return *interrupts_; }
    ProcessLogMap& process_logs() { return *logs_; }
    const boost::asio::any_io_executor& executor() const { return executor_; }
    const ContainerTimings& timings() const { return timings_; }
    /// Where running processes keep their log lines until they are stored: beside
    /// the database file; nothing for a database without one.
    const std::optional<std::filesystem::path>& log_spill_dir() const { return spill_dir_; }

private:
    boost::asio::awaitable<void> child_watcher(Uuid id, executors::OneShotSender<ExitReport> report);
    boost::asio::awaitable<void> exit_monitor(
        Uuid id, executors::OneShotReceiver<ExitReport> report,
        std::optional<executors::OneShotReceiver<executors::ExecutorExitResult>> exit_signal);
    boost::asio::awaitable<void> update_executor_session_summary(Uuid id);
    boost::asio::awaitable<bool> try_start_next_plan_step(const db::models::ExecutionContext& context);
    boost::asio::awaitable<void> record_after_head_commit(Uuid id);
    /// Closes the stored log, takes the store out of the map and ends it.
    /// `output_waited`: the caller has already given the output its time to close.
    boost::asio::awaitable<void> finish_process_log(Uuid id, bool pause_for_subscribers, bool output_waited = false);
    /// Shows a failure of the ended run's follow-on work in its conversation and raw log.
    void push_error_to_log(Uuid id, const std::string& text);
    void spawn_auto_push(std::filesystem::path worktree, std::string branch, std::string token, Uuid chat_id);
    boost::asio::awaitable<bool> task_has_uncommitted_work(const db::models::Task& task);
    /// One task of the auto-archive pass: kept when a worktree has uncommitted work,
    /// else archived and announced. Never fails.
    boost::asio::awaitable<void> archive_inactive_task(const db::models::Task& task,
                                                       services::config::NotificationConfig notifications);

    /// Stops in progress, and the status each will record.
    std::optional<deployment::StopOutcome> stop_claim(const Uuid& id);
    void set_stop_claim(const Uuid& id, deployment::StopOutcome outcome);
    void clear_stop_claim(const Uuid& id);

    boost::asio::any_io_executor executor_;
    std::shared_ptr<services::terminal::PtyManager> terminals_;
    std::atomic<bool> cleanup_loop_started_{false};
    db::DatabaseService db_;
    std::shared_ptr<deployment::MsgStoreMap> msg_stores_;
    std::shared_ptr<services::config::SharedConfig> config_;
    deployment::DeploymentHooks hooks_;
    services::GitService git_;
    ContainerTimings timings_;
    std::optional<std::filesystem::path> spill_dir_;
    std::shared_ptr<ChildMap> children_ = std::make_shared<ChildMap>();
    std::shared_ptr<InterruptMap> interrupts_ = std::make_shared<InterruptMap>();
    std::shared_ptr<ProcessLogMap> logs_ = std::make_shared<ProcessLogMap>();
    std::mutex claims_mu_;
    std::unordered_map<Uuid, deployment::StopOutcome> claims_;
};

}  // namespace orvanta::local_deployment
