/*
 * Joins the worktrees, the logs, the running executions and the door into one service and passes
 * most calls straight to the part that does the work. Starts go to the door; what a run's end asks
 * for next comes back from the executions through the handler set in the constructor. The
 * service's own logic is the start-up work: it has the groups of an earlier run ended, replays
 * spilled logs and removes the worktrees of deleted tasks. Worktree removal and periodic cleanup
 * both wait in the background until those groups are gone. The object must be owned by a
 * shared_ptr before such a task starts.
 */
#include "local_deployment/container.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "services/worktree_manager.hpp"
#include "utils/blocking.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace orvanta::local_deployment {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using db::models::Chat;
using db::models::PendingWorktreeRemoval;
using db::models::ExecutionContext;
using db::models::ExecutionProcess;

namespace {
auto log() { return utils::logger("local_deployment::container"); }
}  // namespace

// The operations forward without a coroutine frame of their own: each returns the
// part's awaitable, which holds the arguments.

LocalContainerService::LocalContainerService(asio::any_io_executor executor, db::DatabaseService db,
                                             std::shared_ptr<deployment::MsgStoreMap> msg_stores,
                                             std::shared_ptr<services::config::SharedConfig> config,
                                             ContainerTimings timings)
    : executor_(std::move(executor)),
      db_(std::move(db)),
      config_(std::move(config)),
      timings_(timings),
      logs_(executor_, db_, std::move(msg_stores), timings_, hold()),
      worktrees_(executor_, db_, *config_, hooks_, hold()),
      executions_(executor_, db_, *config_, hooks_, timings_, worktrees_, logs_, hold()),
      door_(db_, hooks_, worktrees_, executions_) {
    // Closes the circle between the two parts: the door is built on the executions, so they cannot
    // hold it and report a sequel through this callback instead. Capturing a bare `this` suffices
    // because the callback is kept by a member of this object.
    executions_.on_sequel([this](RunSequel sequel) { return door_.start_sequel(std::move(sequel)); });
}

// Returns a function that takes the hold, not the hold itself. The constructor calls this while no
// shared_ptr owns the object yet, when shared_from_this() would throw std::bad_weak_ptr; the call
// is therefore put off until a part starts a task. Keeping the function alone does not keep the
// service alive, so no ownership cycle arises.
ContainerHold LocalContainerService::hold() {
    return [this] { return std::shared_ptr<const void>(shared_from_this()); };
}

// The check comes before the assignment, so a throw leaves hooks_ as it was. Assigning into the
// existing member matters: the parts were given a reference to hooks_ in the constructor and see
// the new services through it.
void LocalContainerService::attach_hooks(deployment::DeploymentHooks hooks) {
    hooks.require_complete();
    hooks_ = std::move(hooks);
}

void LocalContainerService::bind_terminals(std::shared_ptr<services::terminal::PtyManager> terminals) {
    executions_.bind_terminals(std::move(terminals));
}

// Asio awaitables start lazily: as with the other forwarders that return one, the work begins when
// the caller awaits the result, not at the call.
asio::awaitable<std::string> LocalContainerService::create(Chat chat) { return worktrees_.create(std::move(chat)); }

asio::awaitable<std::string> LocalContainerService::ensure_container_exists(Chat chat) {
    return worktrees_.ensure_container_exists(std::move(chat));
}

asio::awaitable<bool> LocalContainerService::is_container_clean(Chat chat) {
    return worktrees_.is_container_clean(std::move(chat));
}

asio::awaitable<void> LocalContainerService::copy_project_files(std::filesystem::path source,
                                                                std::filesystem::path target, std::string copy_files) {
    return worktrees_.copy_project_files(std::move(source), std::move(target), std::move(copy_files));
}

std::filesystem::path LocalContainerService::chat_to_current_dir(const Chat& chat) const {
    return worktrees_.chat_to_current_dir(chat);
}

// Goes through the door and not directly to executions_, so that a start made here follows the
// same path as start_chat() and the sequel of an ended run.
asio::awaitable<ExecutionProcess> LocalContainerService::start_execution(Chat chat, executors::ExecutorAction action,
                                                                         db::models::ExecutionProcessRunReason reason) {
    return door_.start_action(std::move(chat), std::move(action), reason);
}

asio::awaitable<ExecutionProcess> LocalContainerService::start_chat(Chat chat, executors::ExecutorProfileId profile) {
    return door_.start_chat(std::move(chat), std::move(profile));
}

asio::awaitable<void> LocalContainerService::try_start_next_action(ExecutionContext context) {
    return door_.start_next_action(std::move(context));
}

asio::awaitable<ExecutionProcess> LocalContainerService::exit_plan_mode_tool(ExecutionProcess process, Chat chat) {
    return door_.exit_plan_mode(std::move(process), std::move(chat));
}

asio::awaitable<void> LocalContainerService::stop_execution(ExecutionProcess process,
                                                            deployment::StopOutcome outcome) {
    return executions_.stop(std::move(process), outcome);
}

asio::awaitable<deployment::CommitOutcome> LocalContainerService::try_commit_changes(ExecutionContext context) {
    return executions_.try_commit_changes(std::move(context));
}

asio::awaitable<void> LocalContainerService::recover_interrupted_executions() {
    // The order counts: interrupted_groups_ended(), awaited in the task below, refers to the
    // groups found here. An exception from this step or from the replay leaves the method, and the
    // pending removals are then not read.
    co_await executions_.end_interrupted_groups();
    co_await logs_.replay_spills();
    // Read before the server serves: a deletion made from now on removes its own.
    std::vector<PendingWorktreeRemoval> pending;
    std::optional<std::string> failure;
    try {
        // If the read fails, `pending` stays empty and the method returns below without removing
        // anything; the stored rows are untouched, so the next start reads them again.
        pending = co_await PendingWorktreeRemoval::find_all(pool());
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) log()->error("Failed to read the worktrees deleted tasks left to remove: {}", *failure);
    if (pending.empty()) co_return;
    log()->info("Removing {} worktree(s) of tasks deleted before the last stop", pending.size());
    // Detached, so that start-up does not wait for the removals. The lambda is mutable because the
    // list is moved out of its capture, and `hold` keeps the service behind `self` alive until the
    // last removal is done.
    asio::co_spawn(
        executor_,
        [hold = hold(), self = this, pending = std::move(pending)]() mutable -> asio::awaitable<void> {
            // Until this returns, a process of an earlier run may still be working in one of the
            // folders about to be removed.
            co_await self->executions_.interrupted_groups_ended();
            co_await self->remove_deleted_worktrees(std::move(pending));
            (void)hold;
        },
        asio::detached);
}

asio::awaitable<void> LocalContainerService::remove_deleted_worktrees(std::vector<PendingWorktreeRemoval> removals) {
    using Outcome = services::RecordedRemoval::Outcome;
    // Folders that lost their ".git" file first: the prune that ends every other
    // removal drops git's record of them, which may be what shows them to be ours.
    auto order = [&removals] {
        // Stable, so both groups keep their stored order: with B and D lacking the file, A, B, C,
        // D becomes B, D, A, C.
        std::stable_partition(removals.begin(), removals.end(), [](const PendingWorktreeRemoval& r) {
            return services::WorktreeManager::lost_its_git_file(r.worktree_path);
        });
    };
    // The lambda changes `removals` on another thread; this frame is suspended meanwhile, so
    // nothing else touches the vector.
    co_await utils::spawn_blocking(std::move(order));
    for (auto& removal : removals) {
        std::optional<fs::path> repo;
        if (removal.git_repo_path) repo = fs::path(*removal.git_repo_path);
        const auto removed = co_await services::WorktreeManager::remove_recorded_worktree(removal.worktree_path, repo);
        const std::string where = utils::text::debug_quoted(removal.worktree_path);
        if (removed.outcome == Outcome::Failed) {
            log()->warn("Worktree {} of deleted task {} is still there ({}); it is tried again at the next start", where,
                        removal.task_id, removed.reason);
            // Skips done(), so the row stays stored and recover_interrupted_executions() finds it
            // at the next start.
            continue;
        }
        // What cannot be shown to be the task's worktree is not ours to remove, now or
        // at a later start; kept listed, it would stand as an order to delete whatever
        // is put at that path later, so it leaves the list with this one line.
        if (removed.outcome == Outcome::LeftAlone) {
            log()->warn("Left {} in place, the worktree folder of deleted task {} (chat {}, repository {}), and "
                        "stopped trying to remove it: {}",
                        where, removal.task_id, removal.chat_id,
                        removal.git_repo_path ? utils::text::debug_quoted(*removal.git_repo_path) : "none recorded",
                        removed.reason);
        }
        std::optional<std::string> failure;
        try {
            // Reached for a removed worktree and for one left alone. A database error here ends
            // neither the loop nor the method: the row stays, and the remaining removals still get
            // their turn.
            co_await PendingWorktreeRemoval::done(pool(), removal.id);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) log()->warn("Worktree {} of deleted task {} stays listed: {}", where, removal.task_id, *failure);
    }
}

asio::awaitable<void> LocalContainerService::interrupted_groups_ended() {
    return executions_.interrupted_groups_ended();
}

asio::awaitable<deployment::SseStream> LocalContainerService::get_diff(Chat chat) {
    return worktrees_.get_diff(std::move(chat));
}

asio::awaitable<deployment::SseStream> LocalContainerService::get_uncommitted_diff(Chat chat) {
    return worktrees_.get_uncommitted_diff(std::move(chat));
}

asio::awaitable<std::optional<services::Diff>> LocalContainerService::get_file_diff_full(
    Chat chat, std::string mode, std::optional<std::string> sha, std::string file_path) {
    return worktrees_.get_file_diff_full(std::move(chat), std::move(mode), std::move(sha), std::move(file_path));
}

deployment::SseStream LocalContainerService::diffs_to_sse_stream(std::vector<services::Diff> diffs) {
    return ChatWorktrees::diffs_to_sse_stream(std::move(diffs));
}

// `context` is passed on by reference and no frame here keeps a copy, so the caller's object must
// live until the awaitable has finished; the path is moved along.
asio::awaitable<std::string> LocalContainerService::build_base_commit_message(const ExecutionContext& context,
                                                                              std::filesystem::path worktree) {
    return executions_.build_base_commit_message(context, std::move(worktree));
}

std::optional<std::string> LocalContainerService::extract_last_assistant_message(Uuid id) {
    return logs_.last_assistant_message(id);
}

void LocalContainerService::spawn_exit_monitor(
    Uuid id, std::optional<executors::OneShotReceiver<executors::ExecutorExitResult>> exit_signal) {
    executions_.spawn_exit_monitor(id, std::move(exit_signal));
}

// Goes to the executions although it may lead to a start: they report the draft, and the door does
// the starting.
asio::awaitable<void> LocalContainerService::process_queued_followup(ExecutionContext context) {
    return executions_.report_queued_draft(std::move(context));
}

// Adds no wait of its own for the groups of an earlier run, unlike start_periodic_cleanup().
asio::awaitable<void> LocalContainerService::spawn_worktree_cleanup(bool start_loop) {
    return worktrees_.spawn_worktree_cleanup(start_loop);
}

// Returns at once; the loop itself begins only after the wait inside the detached task, whose
// `hold` keeps worktrees_ alive until then.
void LocalContainerService::start_periodic_cleanup() {
    // The first pass removes worktrees and archives tasks: it waits until no agent
    // of an earlier run can still be at work in them.
    asio::co_spawn(
        executor_,
        [hold = hold(), self = this]() -> asio::awaitable<void> {
            co_await self->executions_.interrupted_groups_ended();
            self->worktrees_.start_periodic_cleanup();
            (void)hold;
        },
        asio::detached);
}

asio::awaitable<void> LocalContainerService::cleanup_orphaned_worktrees() {
    return worktrees_.cleanup_orphaned_worktrees();
}

asio::awaitable<void> LocalContainerService::check_externally_deleted_worktrees() {
    return worktrees_.check_externally_deleted_worktrees();
}

asio::awaitable<void> LocalContainerService::auto_archive_inactive_tasks() {
    return worktrees_.auto_archive_inactive_tasks();
}

}  // namespace orvanta::local_deployment
