#include "local_deployment/container.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace orvanta::local_deployment {

namespace asio = boost::asio;
using db::models::Chat;
using db::models::ExecutionContext;
using db::models::ExecutionProcess;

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
      executions_(*this, executor_, db_, *config_, hooks_, timings_, worktrees_, logs_, hold()) {}

ContainerHold LocalContainerService::hold() {
    return [this] { return std::shared_ptr<const void>(shared_from_this()); };
}

void LocalContainerService::attach_hooks(deployment::DeploymentHooks hooks) {
    hooks.require_complete();
    hooks_ = std::move(hooks);
}

void LocalContainerService::bind_terminals(std::shared_ptr<services::terminal::PtyManager> terminals) {
    executions_.bind_terminals(std::move(terminals));
}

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

asio::awaitable<void> LocalContainerService::open_execution_log(Uuid id) { return executions_.open_log(id); }

asio::awaitable<void> LocalContainerService::start_execution_inner(Chat chat, ExecutionProcess process,
                                                                   executors::ExecutorAction action) {
    return executions_.start(std::move(chat), std::move(process), std::move(action));
}

asio::awaitable<void> LocalContainerService::finish_failed_start(Uuid id, std::string message) {
    return executions_.finish_failed_start(id, std::move(message));
}

asio::awaitable<void> LocalContainerService::stop_execution(ExecutionProcess process,
                                                            deployment::StopOutcome outcome) {
    return executions_.stop(std::move(process), outcome);
}

asio::awaitable<deployment::CommitOutcome> LocalContainerService::try_commit_changes(ExecutionContext context) {
    return executions_.try_commit_changes(std::move(context));
}

void LocalContainerService::spawn_stream_raw_logs_to_db(Uuid id) { logs_.spawn_session_id_writer(id); }

asio::awaitable<void> LocalContainerService::recover_interrupted_executions() {
    co_await executions_.end_interrupted_groups();
    co_await logs_.replay_spills();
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

asio::awaitable<void> LocalContainerService::process_queued_followup(ExecutionContext context) {
    return executions_.process_queued_followup(std::move(context));
}

asio::awaitable<void> LocalContainerService::try_consume_queued_followup(ExecutionContext context) {
    return executions_.try_consume_queued_followup(std::move(context));
}

asio::awaitable<void> LocalContainerService::spawn_worktree_cleanup(bool start_loop) {
    return worktrees_.spawn_worktree_cleanup(start_loop);
}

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
