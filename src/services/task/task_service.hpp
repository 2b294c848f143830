#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/models/task.hpp"
#include "db/pool.hpp"
#include "services/config/config.hpp"
#include "utils/msg_store.hpp"
#include "utils/uuid.hpp"

namespace orvanta::services::task {

/// Where a task's context files live inside a worktree.
struct TaskPathInfo {
    /// The configured root of all task context folders (`task_specs_root_folder`).
    std::string root_folder;
    /// The task's branch without a leading "kiv/".
    std::string folder_name;

    /// "<root_folder>/<folder_name>", relative to the worktree.
    std::string get_context_folder_path() const;
};

class ContainerAccess;

/// What archiving one task of a batch came to.
struct ArchiveOutcome {
    /// The number of subtasks archived with it, when it was archived.
    std::size_t subtasks = 0;
    /// Why it failed, when it did.
    std::optional<std::string> error;
};

/// Task names and paths, and archiving of a task with its subtask tree. Stateless.
class TaskService {
public:
    /// The task's branch: the slug of its title, "-", the first four hex digits of its id.
    static std::string get_git_branch_name(const db::models::Task& task);

    /// The task's path information from the branch of its newest main chat. Throws
    /// the database error of the task read or TaskServiceError ("Task {id} not
    /// found", "Failed to fetch chats for task {id}: {error}", "No chats found for
    /// task {id}, cannot determine branch name", "Task {id} has chats but none have
    /// a branch name set").
    static boost::asio::awaitable<TaskPathInfo> get_task_path_info(db::DbPool& pool, utils::Uuid task_id,
                                                                   const config::Config& config);

    /// The branch of the task's newest main chat; the same failures as
    /// get_task_path_info() after the task read.
    static boost::asio::awaitable<std::string> get_task_branch(db::DbPool& pool, utils::Uuid task_id);

    /// Archives the task and every task below it: stops the running processes of
    /// their main chats, stamps them archived, marks the chats' worktrees deleted
    /// and removes those worktrees (branches stay), then pushes task "remove"
    /// patches into `events`. The number of subtasks. Throws the database or chat
    /// error of the step that failed.
    static boost::asio::awaitable<std::size_t> archive_task(db::DbPool& pool, ContainerAccess& container,
                                                            utils::msg_store::MsgStore& events,
                                                            db::models::Task task);
    /// Archives the tasks as archive_task does each, with one statement per step for
    /// all of them (the tasks archived in one transaction); one outcome per task, in
    /// order, and their log lines task by task. Throws the error of a step that failed
    /// for all (nothing archived then but what was stopped).
    static boost::asio::awaitable<std::vector<ArchiveOutcome>> archive_tasks(db::DbPool& pool,
                                                                              ContainerAccess& container,
                                                                              utils::msg_store::MsgStore& events,
                                                                              std::vector<db::models::Task> tasks);
    /// Brings the task and its subtask tree back: clears the stamps and marks,
    /// recreates each main chat's worktree from its branch and pushes task "add"
    /// patches. The number of subtasks.
    static boost::asio::awaitable<std::size_t> unarchive_task(db::DbPool& pool, ContainerAccess& container,
                                                              utils::msg_store::MsgStore& events,
                                                              db::models::Task task);
    /// Stops the running, kept processes of the chats one after another; how many
    /// stopped. Never fails: failures are logged.
    static boost::asio::awaitable<std::size_t> stop_chat_processes(db::DbPool& pool, ContainerAccess& container,
                                                                   std::vector<utils::Uuid> chat_ids);
};

}  // namespace orvanta::services::task
