/*
 * Derives a task's names and paths: a branch name from title and id, and the context folder from
 * the branch stored on its chats. get_task_path_info checks the task, asks get_task_branch for the
 * branch and turns that into a folder name, which get_context_folder_path joins to the configured
 * root.
 */
#include "services/task/task_service.hpp"

#include <optional>

#include <fmt/format.h>

#include "db/error.hpp"
#include "db/models/chat.hpp"
#include "services/task/error.hpp"
#include "utils/text.hpp"

namespace orvanta::services::task {

namespace asio = boost::asio;
using db::models::Chat;

std::string TaskPathInfo::get_context_folder_path() const { return root_folder + "/" + folder_name; }

std::string TaskService::get_git_branch_name(const db::models::Task& task) {
    return utils::text::git_branch_id(task.title) + "-" + utils::text::short_uuid(task.id);
}

asio::awaitable<std::string> TaskService::get_task_branch(db::DbPool& pool, utils::Uuid task_id) {
    std::vector<Chat> chats;
    std::optional<std::string> failure;
    try {
        chats = co_await Chat::find_by_task_id(pool, task_id);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Rethrown with the task id, so a failed query reaches callers as the same error type as the
    // missing-chat cases below.
    if (failure) throw TaskServiceError(fmt::format("Failed to fetch chats for task {}: {}", task_id, *failure));
    if (chats.empty()) {
        throw TaskServiceError(fmt::format("No chats found for task {}, cannot determine branch name", task_id));
    }
    // Only the newest main chat counts: every chat of a task works on its branch.
    if (!chats.front().branch) {
        throw TaskServiceError(fmt::format("Task {} has chats but none have a branch name set", task_id));
    }
    co_return *chats.front().branch;
}

asio::awaitable<TaskPathInfo> TaskService::get_task_path_info(db::DbPool& pool, utils::Uuid task_id,
                                                              const config::Config& config) {
    TaskPathInfo info;
    info.root_folder = config.task_specs_root_folder;
    auto task = co_await db::models::Task::find_by_id(pool, task_id);
    // Checked before the branch lookup, so an unknown id is reported as such and not as a task
    // without chats.
    if (!task) throw TaskServiceError(fmt::format("Task {} not found", task_id));
    const std::string branch = co_await get_task_branch(pool, task_id);
    // With root "specs" and branch "kiv/fix-login-1a2b" the folder name is "fix-login-1a2b" and
    // the context folder "specs/fix-login-1a2b".
    info.folder_name = std::string(utils::text::branch_to_folder_name(branch));
    co_return info;
}

}  // namespace orvanta::services::task
