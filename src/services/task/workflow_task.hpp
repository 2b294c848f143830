#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "db/database_service.hpp"
#include "db/models/chat.hpp"
#include "db/models/task.hpp"
#include "executors/profile_id.hpp"
#include "services/config/config.hpp"
#include "services/task/container_access.hpp"
#include "utils/uuid.hpp"
#include "utils/workflow_parser.hpp"

namespace orvanta::services::task {

/// What starting a task did.
struct WorkflowStartResult {
    std::optional<std::string> step_name;  ///< none for the stepless start
    utils::Uuid task_id;
    utils::Uuid chat_id;  ///< the new step chat, or the root chat
    bool is_step = false;
};

/// Workflow tasks: creation with the root chat, worktree and committed
/// `plan.md`, and the start of plan steps, one chat per step. Copies share
/// everything; the operations hold no lock of their own.
class WorkflowTaskService {
public:
    WorkflowTaskService(db::DatabaseService db, std::shared_ptr<config::SharedConfig> config,
                        std::shared_ptr<ContainerAccess> container);

    /// Inserts the task and its root chat (a plan container), has the worktree
    /// created, writes the workflow's text as `plan.md` and commits it. Starts
    /// nothing. Throws TaskServiceError ("Workflow '{id}' not found",
    /// "default_executor_profile_id is required", "Container creation failed:
    /// ...", ...) or the database and chat errors.
    boost::asio::awaitable<std::pair<db::models::Task, db::models::Chat>> initialize_workflow_task(
        db::models::CreateTask request, utils::Uuid task_id, std::string base_branch,
        config::NotificationConfig notifications);

    /// The root chat's worktree, else the project's repository folder.
    boost::asio::awaitable<std::filesystem::path> get_task_worktree_path(db::models::Task task);

    /// Starts the plan's current step in a new chat, or, when no step is left, the
    /// root chat itself with the stepless prompts.
    boost::asio::awaitable<WorkflowStartResult> start_root_chat_execution(db::models::Task task,
                                                                          db::models::Chat root_chat,
                                                                          executors::ExecutorProfileId profile,
                                                                          std::string base_branch);

    /// Starts one step (by exact title) in a new main chat: its prompts, the
    /// chat-id mark in `plan.md`, a shared worktree when `reuse_worktree` (else a
    /// worktree of its own, see the .cpp), and its first execution. A start that
    /// fails after the mark was written takes the mark back, so the step can be
    /// started again. Returns the task and the step chat.
    boost::asio::awaitable<std::pair<db::models::Task, db::models::Chat>> start_step(
        db::models::Task task, std::filesystem::path worktree, std::string step_name,
        std::optional<executors::ExecutorProfileId> profile, std::optional<std::string> base_branch,
        bool reuse_worktree);

    /// Lets the step chat share the newest other live worktree of the task; every
    /// failure is only logged.
    boost::asio::awaitable<void> setup_worktree_reuse(utils::Uuid task_id, db::models::Chat& step_chat);

    /// Commits everything in the worktree as "Initialize task: <title>"; nothing
    /// to commit is no failure. Throws TaskServiceError on a git failure.
    boost::asio::awaitable<void> commit_initial_plan(db::models::Task task, std::filesystem::path worktree);

    /// The first usable of the step's, the caller's and the task's profile (a
    /// variant the profiles lack falls back to the agent's default). Throws
    /// TaskServiceError when none is usable.
    static executors::ExecutorProfileId resolve_step_executor(
        const db::models::Task& task, const std::optional<executors::ExecutorProfileId>& step_profile,
        const std::optional<executors::ExecutorProfileId>& request_profile);

    /// The executor an agent comment names, when its key is one of the agents'.
    static std::optional<executors::ExecutorProfileId> step_profile(const utils::workflow::PlanStep& step);

    /// Writes the workflow's text to the task's plan path in the worktree; logs and
    /// swallows every failure.
    boost::asio::awaitable<void> create_task_plan_file(db::models::Task task, std::filesystem::path worktree,
                                                       std::string workflow_id);

    /// The worktree of the task's newest main chat. Throws TaskServiceError.
    boost::asio::awaitable<std::string> get_task_container_ref(utils::Uuid task_id);

    const db::DatabaseService& db() const { return db_; }
    const std::shared_ptr<config::SharedConfig>& config() const { return config_; }
    const std::shared_ptr<ContainerAccess>& container() const { return container_; }

private:
    /// Gives a step chat started without sharing a worktree of its own (see the .cpp).
    boost::asio::awaitable<void> prepare_own_worktree(const db::models::Task& task, db::models::Chat& chat,
                                                      const std::string& task_branch);

    db::DatabaseService db_;
    std::shared_ptr<config::SharedConfig> config_;
    std::shared_ptr<ContainerAccess> container_;
};

}  // namespace orvanta::services::task
