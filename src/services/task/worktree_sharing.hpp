#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "db/models/chat.hpp"
#include "db/pool.hpp"
#include "services/task/container_access.hpp"
#include "services/worktree_file_manager.hpp"
#include "utils/uuid.hpp"

namespace orvanta::services::task {

/// Lets a new chat work in the worktree of another main chat of its task: both
/// rows then name the same folder and branch. Never runs git. Stateless.
class WorktreeSharing {
public:
    /// The newest main chat of the task with a live worktree, other than
    /// `exclude_chat_id`. Throws WorktreeSharingError (Database).
    static boost::asio::awaitable<std::optional<db::models::Chat>> find_source_chat(
        db::DbPool& pool, utils::Uuid task_id, std::optional<utils::Uuid> exclude_chat_id);
    /// Throws WorktreeSharingError when the source has no folder, no branch, or a
    /// folder whose metadata cannot be read.
    static void validate_source_chat(const db::models::Chat& source);
    /// Points the target's row and value at the source's folder and branch.
    static boost::asio::awaitable<void> apply_worktree_reuse(db::DbPool& pool, db::models::Chat& target,
                                                             const db::models::Chat& source);
    /// The project's configured files and the task's images copied into the
    /// source's worktree; failures are warnings.
    static boost::asio::awaitable<void> copy_project_files_and_images(db::DbPool& pool, ContainerAccess& container,
                                                                      utils::Uuid task_id,
                                                                      const db::models::Chat& source);
};

}  // namespace orvanta::services::task
