#pragma once

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/models/chat.hpp"
#include "db/models/execution_process.hpp"
#include "executors/profile_id.hpp"
#include "services/config/config.hpp"
#include "utils/uuid.hpp"

namespace orvanta::services::task {

/// What the task services ask of the execution containers, the image store and
/// the notifications, which live above this layer. The deployment supplies the
/// implementation; every failure is thrown with its own error type and text.
class ContainerAccess {
public:
    virtual ~ContainerAccess() = default;

    /// Creates the chat's worktree and branch (the branch named in the chat, else
    /// the task's branch), copies the project's files and the task's images into it
    /// and records both on the chat; the worktree path.
    virtual boost::asio::awaitable<std::string> create(db::models::Chat chat) = 0;
    /// Brings back the chat's worktree at its `container_ref` from its `branch`.
    virtual boost::asio::awaitable<std::string> ensure_container_exists(db::models::Chat chat) = 0;
    /// Sees to the chat's worktree and starts its first coding-agent turn.
    virtual boost::asio::awaitable<void> start_chat(db::models::Chat chat, executors::ExecutorProfileId profile) = 0;
    /// Stops a running execution process and records its end.
    virtual boost::asio::awaitable<void> stop_execution(db::models::ExecutionProcess process) = 0;
    /// Copies the files listed in a project's `copy_files` from the repository.
    virtual boost::asio::awaitable<void> copy_project_files(std::filesystem::path source, std::filesystem::path target,
                                                            std::string copy_files) = 0;
    /// Copies the task's images into the worktree's image folder.
    virtual boost::asio::awaitable<void> copy_task_images_to_worktree(std::filesystem::path worktree,
                                                                      utils::Uuid task_id) = 0;
    /// Plays the sound and shows the desktop notice the settings ask for; never fails.
    virtual boost::asio::awaitable<void> notify(config::NotificationConfig settings, std::string title,
                                                std::string message) = 0;
};

}  // namespace orvanta::services::task
