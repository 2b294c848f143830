#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"
#include "services/config/config.hpp"
#include "utils/uuid.hpp"

namespace orvanta::deployment {

/// A failure to find where a task's files live; what() is the text shown.
class TaskPathError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Where a task's context files live inside a worktree: the configured base
/// folder and the task's own folder, derived from its chat's branch.
struct TaskPathInfo {
    std::string base_folder;
    std::string task_folder;

    /// "<base>/<task>", relative to the worktree.
    std::string context_folder_path() const;
    /// The context folder followed by "/plan.md".
    std::string plan_path() const;
};

/// The task's path information from the configured base folder and the branch of
/// its newest main chat. Throws the database error of the task read, or
/// TaskPathError ("Task {} not found", "Failed to fetch chats for task {}: {}",
/// "No chats found for task {}, cannot determine branch name", "Task {} has chats but
/// none have a branch name set").
boost::asio::awaitable<TaskPathInfo> get_task_path_info(db::DbPool& pool, std::string task_specs_root_folder,
                                                        utils::Uuid task_id);

/// The text of the task's `plan.md` in the worktree; nothing when the file does not
/// exist. Throws the path lookup's error, the confinement's error or a read error.
boost::asio::awaitable<std::optional<std::string>> read_plan(db::DbPool& pool, std::string task_specs_root_folder,
                                                             std::filesystem::path worktree, utils::Uuid task_id);

}  // namespace orvanta::deployment
