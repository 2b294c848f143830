/*
 * Finds, reads and writes a task's plan.md inside a worktree, and overlays its steps with the live
 * state of the chats linked to them. Reading and writing first resolve the path through
 * TaskService::get_task_path_info, so a task without a chat or a branch fails before any file is
 * touched. Nothing here takes the plan lock by itself: a caller that reads, changes and writes the
 * plan holds the guard from lock_plan across both calls.
 */
#include "services/task/plan_manager.hpp"

#include "db/models/chat.hpp"
#include "services/worktree_file_manager.hpp"

namespace orvanta::services::task {

namespace asio = boost::asio;
using utils::workflow::PlanStepStatus;

namespace {
utils::KeyedAsyncMutex<utils::Uuid>& plan_locks() {
    // One registry for the whole process, built on first use, so callers passing the same task id
    // meet at the same mutex.
    static utils::KeyedAsyncMutex<utils::Uuid> locks;
    return locks;
}
}  // namespace

asio::awaitable<PlanManager::PlanLock> PlanManager::lock_plan(utils::Uuid task_id) {
    co_return co_await plan_locks().lock(task_id);
}

std::string PlanManager::get_plan_path(const TaskPathInfo& info) { return info.get_context_folder_path() + "/plan.md"; }

asio::awaitable<std::optional<std::string>> PlanManager::read_plan(db::DbPool& pool, const config::Config& config,
                                                                   std::filesystem::path worktree,
                                                                   utils::Uuid task_id) {
    const auto info = co_await TaskService::get_task_path_info(pool, task_id, config);
    const std::string relative = get_plan_path(info);
    co_return co_await WorktreeFileManager::read_file(std::move(worktree), relative);
}

asio::awaitable<void> PlanManager::write_plan(db::DbPool& pool, const config::Config& config,
                                              std::filesystem::path worktree, std::string text, utils::Uuid task_id) {
    const auto info = co_await TaskService::get_task_path_info(pool, task_id, config);
    const std::string relative = get_plan_path(info);
    co_await WorktreeFileManager::write_file(std::move(worktree), relative, std::move(text));
}

asio::awaitable<std::optional<utils::workflow::Plan>> PlanManager::get_plan_with_status(
    db::DbPool& pool, const config::Config& config, PendingApprovals& approvals, utils::Uuid task_id,
    std::filesystem::path worktree) {
    auto text = co_await read_plan(pool, config, std::move(worktree), task_id);
    if (!text) co_return std::nullopt;
    auto plan = utils::workflow::WorkflowParser::parse_plan(*text);

    std::vector<utils::Uuid> chat_ids;
    for (const auto& step : plan.steps) {
        if (step.chat_id) chat_ids.push_back(*step.chat_id);
    }
    // Without linked steps the file's own statuses stand, and the chat query is skipped.
    if (chat_ids.empty()) co_return plan;
    const auto infos = co_await db::models::Chat::find_execution_info(pool, chat_ids);

    for (auto& step : plan.steps) {
        // Completed in the file wins over whatever the chat is doing, and a step without a chat
        // keeps its written status.
        if (!step.chat_id || step.status == PlanStepStatus::Completed) continue;
        const auto it = infos.find(*step.chat_id);
        // A link to a vanished chat counts as not started, even if the file has the step in
        // progress.
        if (it == infos.end() || !it->second.exists) {
            step.status = PlanStepStatus::Todo;
        } else if (it->second.is_running) {
            const bool pending = co_await approvals.has_pending_for_processes(it->second.execution_process_ids);
            step.status = PlanStepStatus::InProgress;
            if (pending) step.status = PlanStepStatus::ActionRequired;
        } else if (it->second.has_executor) {
            // Nothing runs but the chat has an executor, so the step waits for the user.
            step.status = PlanStepStatus::ActionRequired;
        } else {
            step.status = PlanStepStatus::InProgress;
        }
    }
    co_return plan;
}

}  // namespace orvanta::services::task
