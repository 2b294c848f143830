/*
 * Works out where a task's context files lie in a worktree and reads its plan from there. The
 * folder name comes from the branch of a chat of the task, so a task without a chat or a branch
 * has no path, and reading its plan throws rather than returning nothing.
 */
#include "deployment/task_paths.hpp"

#include <fmt/format.h>

#include "db/error.hpp"
#include "db/models/chat.hpp"
#include "db/models/task.hpp"
#include "services/worktree_file_manager.hpp"
#include "utils/text.hpp"

namespace orvanta::deployment {

std::string TaskPathInfo::context_folder_path() const { return base_folder + "/" + task_folder; }

// For a base folder "specs" and a task folder "login" this gives "specs/login/plan.md".
std::string TaskPathInfo::plan_path() const { return context_folder_path() + "/plan.md"; }

// The pool is held by reference across the waits, so it must outlive the returned awaitable.
boost::asio::awaitable<TaskPathInfo> get_task_path_info(db::DbPool& pool, std::string task_specs_root_folder,
                                                        utils::Uuid task_id) {
    TaskPathInfo info;
    info.base_folder = std::move(task_specs_root_folder);
    auto task = co_await db::models::Task::find_by_id(pool, task_id);
    if (!task) throw TaskPathError(fmt::format("Task {} not found", task_id));
    std::vector<db::models::Chat> chats;
    try {
        chats = co_await db::models::Chat::find_by_task_id(pool, task_id);
    } catch (const std::exception& e) {
        throw TaskPathError(fmt::format("Failed to fetch chats for task {}: {}", task_id, e.what()));
    }
    if (chats.empty()) throw TaskPathError(fmt::format("No chats found for task {}, cannot determine branch name", task_id));
    // The first chat returned decides alone; a branch set on a later one is not consulted.
    if (!chats.front().branch) {
        throw TaskPathError(fmt::format("Task {} has chats but none have a branch name set", task_id));
    }
    info.task_folder = std::string(utils::text::branch_to_folder_name(*chats.front().branch));
    co_return info;
}

boost::asio::awaitable<std::optional<std::string>> read_plan(db::DbPool& pool, std::string task_specs_root_folder,
                                                             std::filesystem::path worktree, utils::Uuid task_id) {
    auto info = co_await get_task_path_info(pool, std::move(task_specs_root_folder), task_id);
    co_return co_await services::WorktreeFileManager::read_file(std::move(worktree), info.plan_path());
}

}  // namespace orvanta::deployment
