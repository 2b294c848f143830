#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "db/database_service.hpp"
#include "db/models/chat.hpp"
#include "db/models/task.hpp"
#include "deployment/container_service.hpp"
#include "deployment/hooks.hpp"
#include "local_deployment/container_parts.hpp"
#include "services/config/config.hpp"
#include "services/git.hpp"

namespace orvanta::local_deployment {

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

/// The chats' worktrees: their creation and return, what they hold (cleanliness,
/// diffs), and their clean-up (orphaned and vanished worktrees, the auto-archive of
/// tasks idle for long). Owns the git service the container's parts use.
class ChatWorktrees {
public:
    ChatWorktrees(boost::asio::any_io_executor executor, const db::DatabaseService& db,
                  const services::config::SharedConfig& config, const deployment::DeploymentHooks& hooks,
                  ContainerHold hold);
    ChatWorktrees(const ChatWorktrees&) = delete;
    ChatWorktrees& operator=(const ChatWorktrees&) = delete;

    const services::GitService& git() const { return git_; }

    /// Creates the chat's worktree and branch and records both on the chat; the path.
    boost::asio::awaitable<std::string> create(db::models::Chat chat);
    /// Brings back a vanished worktree (or creates one for a chat without); the path.
    boost::asio::awaitable<std::string> ensure_container_exists(db::models::Chat chat);
    /// As `create` and `ensure_container_exists`, with the chat's task and project
    /// already read (by the turn door).
    boost::asio::awaitable<std::string> create_for(const db::models::Chat& chat, const db::models::Task& task,
                                                   const db::models::Project& project);
    boost::asio::awaitable<std::string> ensure_worktree(const db::models::Chat& chat, const db::models::Task& task,
                                                        const db::models::Project& project);
    /// True when the worktree has no uncommitted changes (or does not exist).
    boost::asio::awaitable<bool> is_container_clean(db::models::Chat chat);
    /// Copies the listed project files from the repository into a worktree.
    boost::asio::awaitable<void> copy_project_files(std::filesystem::path source, std::filesystem::path target,
                                                    std::string copy_files);
    /// The folder the chat's processes run in; empty when the chat has no worktree.
    std::filesystem::path chat_to_current_dir(const db::models::Chat& chat) const;

    boost::asio::awaitable<deployment::SseStream> get_diff(db::models::Chat chat);
    boost::asio::awaitable<deployment::SseStream> get_uncommitted_diff(db::models::Chat chat);
    boost::asio::awaitable<std::optional<services::Diff>> get_file_diff_full(db::models::Chat chat, std::string mode,
                                                                             std::optional<std::string> sha,
                                                                             std::string file_path);
    /// The diff records as SSE events, file contents capped at 51,200 bytes in total.
    static deployment::SseStream diffs_to_sse_stream(std::vector<services::Diff> diffs);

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

private:
    db::DbPool& pool() const { return db_.pool(); }
    /// For each task, why it must be kept (a worktree of it or of a subtask has
    /// uncommitted work, or cannot be checked); none for a task that may go.
    boost::asio::awaitable<std::vector<std::optional<std::string>>> reasons_to_keep(
        const std::vector<db::models::Task>& tasks);
    /// One batch of the auto-archive pass: the tasks that may go are archived together
    /// and announced one by one. Never fails.
    boost::asio::awaitable<void> archive_inactive_tasks(std::vector<db::models::Task> tasks,
                                                        const services::config::NotificationConfig& notifications);

    boost::asio::any_io_executor executor_;
    const db::DatabaseService& db_;
    const services::config::SharedConfig& config_;
    const deployment::DeploymentHooks& hooks_;
    ContainerHold hold_;
    services::GitService git_;
    std::atomic<bool> cleanup_loop_started_{false};
};

}  // namespace orvanta::local_deployment
