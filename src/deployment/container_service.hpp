#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/database_service.hpp"
#include "db/models/chat.hpp"
#include "db/models/execution_process.hpp"
#include "db/models/task.hpp"
#include "deployment/container_error.hpp"
#include "deployment/hooks.hpp"
#include "deployment/locked_map.hpp"
#include "deployment/normalized_replays.hpp"
#include "executors/actions.hpp"
#include "executors/profile_id.hpp"
#include "services/config/config.hpp"
#include "services/git.hpp"
#include "utils/async_mutex.hpp"
#include "utils/log_msg.hpp"
#include "utils/msg_store.hpp"
#include "utils/stream.hpp"

namespace orvanta::deployment {

using utils::msg_store::LogStream;

/// A finite stream of Server-Sent Events that never fails.
using SseStream = utils::stream::Stream<utils::log_msg::SseEvent>;

/// What `try_commit_changes` did.
enum class CommitOutcome {
    Committed,            ///< a commit was made
    ChangesNotCommitted,  ///< the worktree has changes, but auto-commit is off
    NoChanges,            ///< nothing to commit, or a run reason that is never committed
};

/// How a stop records the end of the process it stops.
struct StopOutcome {
    db::models::ExecutionProcessStatus status = db::models::ExecutionProcessStatus::Killed;
    std::optional<std::int64_t> exit_code;
};

/// Runs work in a chat's worktree: creates worktrees, stops and watches execution
/// processes, streams and stores their logs. The pure virtual operations touch
/// worktrees and children and belong to the implementation; the others are built on
/// them here. Runs start only through the implementation's turn door
/// (`local_deployment::TurnDoor`). Every failing operation throws ContainerError.
class ContainerService {
public:
    virtual ~ContainerService() = default;

    // What the service holds
    virtual db::DbPool& pool() = 0;
    virtual const db::DatabaseService& database() = 0;
    virtual MsgStoreMap& msg_stores() = 0;
    virtual services::config::SharedConfig& config() = 0;
    virtual const services::GitService& git() = 0;
    virtual const DeploymentHooks& hooks() = 0;

    // Worktrees
    /// Creates the chat's worktree and branch and records both on the chat; the path.
    virtual boost::asio::awaitable<std::string> create(db::models::Chat chat) = 0;
    /// Brings back a vanished worktree (or creates one for a chat without); the path.
    virtual boost::asio::awaitable<std::string> ensure_container_exists(db::models::Chat chat) = 0;
    /// True when the worktree has no uncommitted changes (or does not exist).
    virtual boost::asio::awaitable<bool> is_container_clean(db::models::Chat chat) = 0;
    /// Copies the listed project files from the repository into a worktree.
    virtual boost::asio::awaitable<void> copy_project_files(std::filesystem::path source,
                                                            std::filesystem::path target,
                                                            std::string copy_files) = 0;
    /// The folder the chat's processes run in; empty when the chat has no worktree.
    virtual std::filesystem::path chat_to_current_dir(const db::models::Chat& chat) const = 0;

    // Executions
    /// Stops the process group (interrupt, then SIGINT, SIGTERM, SIGKILL), records
    /// `outcome` once the group is gone, and finishes the process's log. The exit
    /// monitor then leaves the recorded status alone.
    virtual boost::asio::awaitable<void> stop_execution(db::models::ExecutionProcess process,
                                                        StopOutcome outcome = {}) = 0;
    /// Commits the worktree after a successful run when auto-commit is on.
    virtual boost::asio::awaitable<CommitOutcome> try_commit_changes(db::models::ExecutionContext context) = 0;
    /// Start-up, before the processes that an earlier run of the server left
    /// "running" are closed: has whatever of them still runs ended (new starts wait
    /// for that) and stores the log lines that run had kept only on disk. Never
    /// fails; failures are logged.
    virtual boost::asio::awaitable<void> recover_interrupted_executions() { co_return; }

    // Diffs
    virtual boost::asio::awaitable<SseStream> get_diff(db::models::Chat chat) = 0;
    virtual boost::asio::awaitable<SseStream> get_uncommitted_diff(db::models::Chat chat) = 0;
    virtual boost::asio::awaitable<std::optional<services::Diff>> get_file_diff_full(db::models::Chat chat,
                                                                                     std::string mode,
                                                                                     std::optional<std::string> sha,
                                                                                     std::string file_path) = 0;

    // Built on the above
    /// Whether a main chat of the task has a running process.
    boost::asio::awaitable<bool> has_running_processes(Uuid task_id);
    /// The worktree path of the task's newest main chat.
    boost::asio::awaitable<std::string> get_task_container_ref(Uuid task_id);
    /// Writes the workflow's text as the task's plan file in the worktree; never fails.
    boost::asio::awaitable<void> create_task_plan_file(db::models::Task task, std::filesystem::path worktree,
                                                       std::string workflow_id);
    /// Stops every running process of the chat, oldest first; never fails.
    boost::asio::awaitable<void> try_stop(db::models::Chat chat);
    /// The live message store of a process, or nothing.
    boost::asio::awaitable<MsgStorePtr> msg_store_for_execution(Uuid execution_process_id);
    /// Standard output, standard error and the end marker: live while the store
    /// exists (a viewer that falls behind its kept output gets a `kFellBehind` error
    /// item, and the stream ends), else replayed from the stored log, parsed once for
    /// all its readers. Nothing when there is nothing to stream.
    boost::asio::awaitable<std::optional<LogStream>> stream_raw_logs(Uuid execution_process_id);
    /// The conversation patches, ending with one end marker: live while the store
    /// exists, from its first patch on (the store keeps them all), else rebuilt from
    /// the stored log by the agent's normaliser. A rebuild is made once for all the
    /// readers of a process, whole whatever they do, and each reads it from the start
    /// at its own pace; the rebuilt conversation of a process that has ended is kept
    /// (`NormalizedReplays`) and sent again as it was.
    boost::asio::awaitable<std::optional<LogStream>> stream_normalized_logs(Uuid execution_process_id);

    /// Ends an approved planning run and continues its agent session without plan
    /// mode; the new process. Every run starts through the implementation's turn door.
    virtual boost::asio::awaitable<db::models::ExecutionProcess> exit_plan_mode_tool(
        db::models::ExecutionProcess process, db::models::Chat chat) = 0;

    /// How many conversations have been rebuilt from stored logs so far: the readers
    /// of one ended process share one rebuild.
    std::uint64_t conversations_rebuilt() const { return rebuilt_.load(); }
    /// How many stored logs have been read and parsed so far: the readers of one
    /// ended process share one.
    std::uint64_t stored_logs_read() const { return logs_read_.load(); }
    /// How a rebuild paces its normaliser; set before the first rebuild.
    RebuildOptions rebuild_options;

private:
    /// The parsed stored log of an ended process, read once for all who read it at once.
    boost::asio::awaitable<std::optional<StoredLog>> stored_log(Uuid execution_process_id);

    // Shared with the rebuilds that fill it, which may outlive a request.
    std::shared_ptr<NormalizedReplays> replays_ = std::make_shared<NormalizedReplays>();
    SharedById<utils::msg_store::MsgStore> rebuilds_;
    SharedById<const std::vector<utils::log_msg::LogMsg>> stored_logs_;
    utils::KeyedAsyncMutex<Uuid> opening_;
    utils::KeyedAsyncMutex<Uuid> loading_;
    std::atomic<std::uint64_t> rebuilt_{0};
    std::atomic<std::uint64_t> logs_read_{0};
};

/// The name of a run reason in log lines ("SetupScript", "CodingAgent", ...).
std::string_view run_reason_debug(db::models::ExecutionProcessRunReason reason);

/// The action of a stored process, or nothing when the stored JSON is not one.
std::optional<executors::ExecutorAction> parse_stored_action(const utils::json::Json& stored);

/// The profile of a coding-agent step (initial or follow-up); nothing for scripts and terminals.
std::optional<executors::ExecutorProfileId> coding_agent_profile(const executors::ExecutorAction& action);

}  // namespace orvanta::deployment
