/*
 * Moves a task together with its whole subtask tree into the archive or back out. Archiving goes
 * in a fixed order: running processes are stopped, the task rows archived, the chats marked as
 * having no worktree, the directories removed, and a removal patch pushed for each task.
 * Unarchiving starts from the rows and flags, then rebuilds worktrees, then pushes the tasks back
 * as additions. Stopping processes and updating worktree flags only log their failures, while
 * errors from archiving or unarchiving the rows reach the caller. The single and the batch path
 * share the same helpers.
 */
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "db/models/chat.hpp"
#include "db/models/execution_process.hpp"
#include "services/events/patches.hpp"
#include "services/model_json/diagnostic.hpp"
#include "services/model_json/task.hpp"
#include "services/task/container_access.hpp"
#include "services/task/task_service.hpp"
#include "services/worktree_manager.hpp"
#include "utils/json/record.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace orvanta::services::task {

namespace asio = boost::asio;
using db::models::Chat;
using db::models::Task;
using Json = utils::json::Json;

namespace {

namespace task_patch = services::events::task_patch;

auto log() { return utils::logger("services::services::task"); }

// The Some(...) wrapper keeps an empty string apart from an absent value in the log.
std::string debug_opt(const std::optional<std::string>& v) {
    return v ? "Some(" + utils::text::debug_quoted(*v) + ")" : std::string("None");
}

// The worktrees of `chats` that are still on disk, each logged (at `level`) as it is
// looked at.
std::vector<WorktreeCleanup> worktree_cleanups(const std::vector<Chat>& chats, const std::string& repo_path,
                                               spdlog::level::level_enum level = spdlog::level::info) {
    std::vector<WorktreeCleanup> entries;
    const auto logger = log();
    // Asked once before the loop, so that the quoted strings are not built for each chat when the
    // level is off.
    const bool logged = logger->should_log(level);
    for (const auto& c : chats) {
        if (logged)
            logger->log(level, "Chat {}: container_ref={}, worktree_deleted={}, branch={}", c.id,
                        debug_opt(c.container_ref), c.worktree_deleted, debug_opt(c.branch));
        // A chat without a container_ref has no path to remove, and one already flagged as deleted
        // must not be cleaned up twice.
        if (c.worktree_deleted || !c.container_ref) continue;
        WorktreeCleanup entry;
        entry.worktree_path = *c.container_ref;
        entry.chat_id = c.id.to_string();
        entry.repo_path = repo_path;
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The task's own id comes first and its subtasks follow, so the result is never empty and size() -
// 1 is the subtask count: a task with three subtasks gives four ids and reports 3.
asio::awaitable<std::vector<utils::Uuid>> archive_set_of(db::DbPool& pool, const Task& task) {
    auto tree = co_await Task::find_all_subtask_ids(pool, task.id);
    std::vector<utils::Uuid> set;
    set.reserve(tree.size() + 1);
    set.push_back(task.id);
    set.insert(set.end(), tree.begin(), tree.end());
    co_return set;
}

}  // namespace

// Stops the running processes of the given chats one after another and returns how many stopped.
// It works on a best-effort basis: a failed read counts as 0 and a failed stop is logged and
// passed over, so neither holds back archiving.
asio::awaitable<std::size_t> TaskService::stop_chat_processes(db::DbPool& pool, ContainerAccess& container,
                                                              std::vector<utils::Uuid> chat_ids) {
    if (chat_ids.empty()) co_return 0;
    std::vector<db::models::ExecutionProcess> processes;
    std::optional<std::string> failure;
    try {
        processes = co_await db::models::ExecutionProcess::find_by_chat_ids(pool, chat_ids, false);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log()->warn("Failed to fetch execution processes for chats: {}", *failure);
        co_return 0;
    }
    std::size_t stopped = 0;
    for (auto& process : processes) {
        if (process.status != db::models::ExecutionProcessStatus::Running) continue;
        // Both ids are copied first because the process is moved into the call and the warning
        // below still needs them.
        const auto id = process.id;
        const auto chat_id = process.chat_id;
        std::optional<std::string> stop_failure;
        try {
            co_await container.stop_execution(std::move(process));
            // Reached only when the stop did not throw, so three running processes with one
            // failure give 2.
            ++stopped;
        } catch (const std::exception& e) {
            stop_failure = e.what();
        }
        if (stop_failure) log()->warn("Failed to stop execution process {} for chat {}: {}", id, chat_id, *stop_failure);
    }
    co_return stopped;
}

// Archives one task with its tree and returns the number of subtasks. An exception from a read or
// from the archiving statement leaves before any patch is pushed, but processes stopped by then
// stay stopped.
asio::awaitable<std::size_t> TaskService::archive_task(db::DbPool& pool, ContainerAccess& container,
                                                       utils::msg_store::MsgStore& events, Task task) {
    log()->info("Archiving task {} (title: {})", task.id, task.title);
    const auto set = co_await archive_set_of(pool, task);
    log()->info("Found {} subtasks for task {}", set.size() - 1, task.id);

    const auto chats = co_await Chat::find_main_by_task_ids(pool, set);
    log()->info("Found {} chats for task {} and its subtasks", chats.size(), task.id);

    std::vector<utils::Uuid> chat_ids;
    for (const auto& c : chats) chat_ids.push_back(c.id);
    // Comes before the worktrees are removed, so that an agent is not left working in a directory
    // that is being deleted.
    const auto stopped = co_await stop_chat_processes(pool, container, chat_ids);
    if (stopped > 0) log()->info("Stopped {} running execution processes", stopped);

    co_await Task::archive_many(pool, set);
    log()->info("Archived task {} and {} subtasks", task.id, set.size() - 1);

    // The project supplies the repository path the cleanup needs. Without it the worktrees stay on
    // disk, yet the task remains archived and its patches still go out.
    auto project = co_await Task::parent_project(pool, task);
    if (!project) {
        log()->warn("Could not find parent project for task {}, skipping worktree cleanup", task.id);
    } else {
        std::vector<WorktreeCleanup> entries = worktree_cleanups(chats, project->git_repo_path);
        if (entries.empty()) {
            log()->info("No worktrees to cleanup for task {} (chats have no container_ref or already deleted)",
                        task.id);
        } else {
            log()->info("Will cleanup {} worktrees for task {}", entries.size(), task.id);
            for (const auto& e : entries) {
                log()->info("  - Chat {}: worktree_path={}", e.chat_id,
                            utils::text::debug_quoted(e.worktree_path.string()));
            }
            std::optional<std::string> failure;
            try {
                // Covers the chats of the whole set, not just those with an entry. A failure is
                // only logged and the removal below goes ahead.
                co_await Chat::mark_worktrees_deleted_for_tasks(pool, set);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            if (failure) {
                log()->warn("Failed to mark worktrees as deleted: {}", *failure);
            } else {
                log()->info("Marked chats as worktree_deleted for {} tasks in database", set.size());
            }
            // Taken now because entries is moved into the cleanup call.
            const auto count = entries.size();
            log()->info("Starting worktree cleanup for {} worktrees...", count);
            co_await WorktreeManager::cleanup_worktrees_direct(std::move(entries));
            log()->info("Successfully cleaned up {} worktrees for task {}", count, task.id);
        }
    }
    // Listeners drop the root and each subtask separately, so the whole set is sent, once the
    // steps above have completed.
    for (const auto& id : set) events.push_patch(task_patch::remove(id));
    co_return set.size() - 1;
}

// The result runs parallel to tasks: out[i] holds the subtask count or the error of tasks[i]. Only
// a failed project lookup is recorded per task; an exception from a shared read or from the
// archiving statement ends the whole batch.
asio::awaitable<std::vector<ArchiveOutcome>> TaskService::archive_tasks(db::DbPool& pool, ContainerAccess& container,
                                                                        utils::msg_store::MsgStore& events,
                                                                        std::vector<Task> tasks) {
    // What archive_task does for each task, with each step's statement run once for
    // all of them: the reads, one archiving statement (one transaction) and one
    // marking statement. The log lines of each task come together, in its order;
    // a batch is thousands of tasks, so the lines that only say what was found are
    // debug lines here (the caller logs the batch), and what touches the disk or
    // fails stays at its own level.
    std::vector<ArchiveOutcome> out(tasks.size());
    if (tasks.empty()) co_return out;
    std::vector<utils::Uuid> roots;
    roots.reserve(tasks.size());
    for (const auto& t : tasks) roots.push_back(t.id);
    // Read by position below: trees[i] has to belong to roots[i].
    const auto trees = co_await Task::find_all_subtask_ids_of_each(pool, roots);

    // Archive sets, and which task of the batch each member belongs to.
    std::vector<std::vector<utils::Uuid>> sets(tasks.size());
    std::unordered_map<utils::Uuid, std::size_t> owner;
    std::vector<utils::Uuid> all;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        sets[i].push_back(tasks[i].id);
        sets[i].insert(sets[i].end(), trees[i].begin(), trees[i].end());
        for (const auto& id : sets[i]) {
            // The first task to claim an id owns it, and only new ids enter all. For a batch of A
            // and its subtask B, the sets are {A, B} and {B}, all is [A, B], and B's chats are
            // handled under A, so no chat is cleaned up twice.
            if (owner.emplace(id, i).second) all.push_back(id);
        }
    }
    auto chats = co_await Chat::find_main_by_task_ids(pool, all);
    std::vector<std::vector<Chat>> chats_of(tasks.size());
    std::unordered_map<utils::Uuid, std::size_t> chat_owner;
    std::vector<utils::Uuid> chat_ids;
    chat_ids.reserve(chats.size());
    for (auto& c : chats) {
        // The chats were queried by the ids in all, each of which has an owner, so at() finds one.
        const auto i = owner.at(c.task_id);
        chat_owner.emplace(c.id, i);
        // The id has to be saved before the next line moves the chat away.
        chat_ids.push_back(c.id);
        chats_of[i].push_back(std::move(c));
    }

    // The processes still running, stopped task by task.
    // Only the running ones are stopped: they are read alone (oldest first, as the
    // chats' processes are walked), not every process of every chat.
    std::vector<db::models::ExecutionProcess> processes;
    std::optional<std::string> failure;
    if (!chat_ids.empty()) {
        try {
            // Takes no chat ids, so it can also return processes of chats outside this batch; the
            // chat_owner lookup below filters those out.
            processes = co_await db::models::ExecutionProcess::find_running(pool);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    if (failure) log()->warn("Failed to fetch execution processes for chats: {}", *failure);
    std::vector<std::size_t> stopped(tasks.size(), 0);
    for (auto& process : processes) {
        if (process.status != db::models::ExecutionProcessStatus::Running || process.dropped) continue;
        const auto owned = chat_owner.find(process.chat_id);
        if (owned == chat_owner.end()) continue;
        const auto i = owned->second;
        const auto id = process.id;
        const auto chat_id = process.chat_id;
        std::optional<std::string> stop_failure;
        try {
            co_await container.stop_execution(std::move(process));
            ++stopped[i];
        } catch (const std::exception& e) {
            stop_failure = e.what();
        }
        if (stop_failure) log()->warn("Failed to stop execution process {} for chat {}: {}", id, chat_id, *stop_failure);
    }

    // Nothing on disk has been removed and no patch pushed yet, so an exception here ends the
    // batch with only the process stops done.
    co_await Task::archive_many(pool, all);

    // Keeps one lookup per project for the batch, so ten tasks of one project query it once. A
    // project that was not found is kept as an empty value; a lookup that threw is not kept, and
    // the next task of that project tries again.
    std::unordered_map<utils::Uuid, std::optional<db::models::Project>> projects;
    std::vector<std::vector<WorktreeCleanup>> entries(tasks.size());
    std::vector<std::optional<std::string>> project_failure(tasks.size());
    std::vector<utils::Uuid> to_mark;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        const auto& task = tasks[i];
        log()->debug("Archiving task {} (title: {})", task.id, task.title);
        log()->debug("Found {} subtasks for task {}", sets[i].size() - 1, task.id);
        log()->debug("Found {} chats for task {} and its subtasks", chats_of[i].size(), task.id);
        if (stopped[i] > 0) log()->info("Stopped {} running execution processes", stopped[i]);
        log()->debug("Archived task {} and {} subtasks", task.id, sets[i].size() - 1);
        auto found = projects.find(task.project_id);
        if (found == projects.end()) {
            std::optional<db::models::Project> project;
            try {
                project = co_await Task::parent_project(pool, task);
            } catch (const std::exception& e) {
                project_failure[i] = e.what();
            }
            if (project_failure[i]) {
                // This task's row is already archived, but the last loop skips it: no worktree is
                // removed and no patch sent, and the caller learns of it through error.
                out[i].error = project_failure[i];
                continue;
            }
            found = projects.emplace(task.project_id, std::move(project)).first;
        }
        const auto& project = found->second;
        if (!project) {
            log()->warn("Could not find parent project for task {}, skipping worktree cleanup", task.id);
            // Leaves entries[i] empty, so the last loop skips the cleanup but still sends the
            // patches, unlike after a failed lookup.
            continue;
        }
        entries[i] = worktree_cleanups(chats_of[i], project->git_repo_path, spdlog::level::debug);
        if (entries[i].empty()) {
            log()->debug("No worktrees to cleanup for task {} (chats have no container_ref or already deleted)",
                         task.id);
            continue;
        }
        to_mark.insert(to_mark.end(), sets[i].begin(), sets[i].end());
    }

    std::optional<std::string> mark_failure;
    // One statement serves all tasks that have worktrees; its failure is reported under each of
    // them below and does not stop the removal.
    if (!to_mark.empty()) {
        try {
            co_await Chat::mark_worktrees_deleted_for_tasks(pool, to_mark);
        } catch (const std::exception& e) {
            mark_failure = e.what();
        }
    }
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (project_failure[i]) continue;
        if (!entries[i].empty()) {
            const auto& task = tasks[i];
            log()->info("Will cleanup {} worktrees for task {}", entries[i].size(), task.id);
            for (const auto& e : entries[i]) {
                log()->info("  - Chat {}: worktree_path={}", e.chat_id,
                            utils::text::debug_quoted(e.worktree_path.string()));
            }
            if (mark_failure) {
                log()->warn("Failed to mark worktrees as deleted: {}", *mark_failure);
            } else {
                log()->info("Marked chats as worktree_deleted for {} tasks in database", sets[i].size());
            }
            const auto count = entries[i].size();
            log()->info("Starting worktree cleanup for {} worktrees...", count);
            co_await WorktreeManager::cleanup_worktrees_direct(std::move(entries[i]));
            log()->info("Successfully cleaned up {} worktrees for task {}", count, task.id);
        }
        for (const auto& id : sets[i]) events.push_patch(task_patch::remove(id));
        out[i].subtasks = sets[i].size() - 1;
    }
    co_return out;
}

// Restores the rows first, then the worktrees, and returns the number of subtasks. A worktree that
// cannot be rebuilt is logged and leaves the task unarchived and the other chats still to be
// tried.
asio::awaitable<std::size_t> TaskService::unarchive_task(db::DbPool& pool, ContainerAccess& container,
                                                         utils::msg_store::MsgStore& events, Task task) {
    log()->info("Unarchiving task {}", task.id);
    const auto set = co_await archive_set_of(pool, task);
    co_await Task::unarchive_many(pool, set);
    std::optional<std::string> failure;
    try {
        co_await Chat::mark_worktrees_restored_for_tasks(pool, set);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) log()->warn("Failed to clear worktree_deleted flags for task {}: {}", task.id, *failure);
    log()->info("Unarchived task {} and {} subtasks", task.id, set.size() - 1);

    const auto chats = co_await Chat::find_main_by_task_ids(pool, set);
    for (const auto& c : chats) {
        // Rebuilding needs both the path and the branch, so a chat that lacks either is left
        // alone.
        if (!c.container_ref || !c.branch) continue;
        std::optional<std::string> restore_failure;
        try {
            Chat restored = c;
            // Set on the copy because the row may still carry the flag if clearing it failed
            // above.
            restored.worktree_deleted = false;
            co_await container.ensure_container_exists(std::move(restored));
        } catch (const std::exception& e) {
            restore_failure = e.what();
        }
        if (restore_failure) {
            log()->error("Failed to restore worktree for chat {} of task {}: {}", c.id, task.id, *restore_failure);
        } else {
            log()->info("Restored worktree for chat {} of task {}", c.id, task.id);
        }
    }

    std::vector<db::models::TaskWithChatStatus> listed;
    failure.reset();
    try {
        // Read after the restore, so the patches carry the state the tasks have now.
        listed = co_await Task::find_by_ids_with_chat_status(pool, set);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log()->warn("Failed to fetch task status for unarchived tasks: {}", *failure);
    } else {
        // Newest first; tasks created at the same moment keep the order of the query.
        std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
            return a.task.created_at > b.task.created_at;
        });
        for (const auto& t : listed) events.push_patch(task_patch::add(t));
    }
    co_return set.size() - 1;
}

}  // namespace orvanta::services::task
