#pragma once

// The task services plugged into the deployment: the container operations they
// need, and the deployment hooks (status recalculation, plan steps, archiving)
// answered by them.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "db/database_service.hpp"
#include "deployment/container_service.hpp"
#include "local_deployment/container.hpp"
#include "deployment/hooks.hpp"
#include "services/config/config.hpp"
#include "services/task/container_access.hpp"
#include "services/task/plan_manager.hpp"
#include "services/task/workflow_task.hpp"
#include "utils/msg_store.hpp"

namespace orvanta::local_deployment {

/// The task services' view of the container service, the image store and the
/// notifications. Made after the container service, whose hooks hold the task
/// services that hold this view: the container is held weakly, so the container
/// owns its hooks and not the other way round.
class DeploymentContainerAccess final : public services::task::ContainerAccess {
public:
    explicit DeploymentContainerAccess(std::weak_ptr<LocalContainerService> container);

    boost::asio::awaitable<std::string> create(db::models::Chat chat) override;
    boost::asio::awaitable<std::string> ensure_container_exists(db::models::Chat chat) override;
    boost::asio::awaitable<void> start_chat(db::models::Chat chat, executors::ExecutorProfileId profile) override;
    boost::asio::awaitable<void> stop_execution(db::models::ExecutionProcess process) override;
    boost::asio::awaitable<void> copy_project_files(std::filesystem::path source, std::filesystem::path target,
                                                    std::string copy_files) override;
    boost::asio::awaitable<void> copy_task_images_to_worktree(std::filesystem::path worktree,
                                                              utils::Uuid task_id) override;
    boost::asio::awaitable<void> notify(services::config::NotificationConfig settings, std::string title,
                                        std::string message) override;

private:
    /// The container service; throws ContainerError when it is no longer there.
    std::shared_ptr<LocalContainerService> container() const;

    std::weak_ptr<LocalContainerService> container_;
};

/// The deployment's approval registry as the task services ask it.
class HookPendingApprovals final : public services::task::PendingApprovals {
public:
    explicit HookPendingApprovals(std::shared_ptr<deployment::Approvals> approvals);
    boost::asio::awaitable<bool> has_pending_for_processes(std::vector<utils::Uuid> process_ids) override;

private:
    std::shared_ptr<deployment::Approvals> approvals_;
};

/// Task status recalculation by the task status calculator.
class TaskStatusWiring final : public deployment::TaskStatusRecalculator {
public:
    TaskStatusWiring(boost::asio::any_io_executor executor, db::DatabaseService db,
                     std::shared_ptr<services::config::SharedConfig> config,
                     std::shared_ptr<services::task::PendingApprovals> approvals);
    void spawn_recalculation(utils::Uuid task_id, std::string_view reason) override;
    boost::asio::awaitable<void> recalculate_in_turn(std::vector<utils::Uuid> task_ids, std::string reason) override;

private:
    boost::asio::any_io_executor executor_;
    db::DatabaseService db_;
    std::shared_ptr<services::config::SharedConfig> config_;
    std::shared_ptr<services::task::PendingApprovals> approvals_;
};

/// Plan reading and step starts by the workflow task service.
class WorkflowTaskWiring final : public deployment::WorkflowTaskService {
public:
    WorkflowTaskWiring(services::task::WorkflowTaskService service, db::DatabaseService db,
                       std::shared_ptr<services::config::SharedConfig> config,
                       std::shared_ptr<services::task::PendingApprovals> approvals);
    std::vector<deployment::PlanStep> parse_plan(std::string_view plan_text) override;
    /// The plan manager's live step statuses.
    boost::asio::awaitable<std::optional<std::vector<deployment::PlanStep>>> plan_with_status(
        utils::Uuid task_id, std::filesystem::path worktree) override;
    /// Starts the step in a chat sharing the task's worktree, with the step's own
    /// (else the task's) agent and the root chat's base branch.
    boost::asio::awaitable<void> start_step(db::models::Task task, deployment::PlanStep step,
                                            db::models::ExecutionContext from) override;

private:
    services::task::WorkflowTaskService service_;
    db::DatabaseService db_;
    std::shared_ptr<services::config::SharedConfig> config_;
    std::shared_ptr<services::task::PendingApprovals> approvals_;
};

/// Archiving by the task service.
class TaskArchiverWiring final : public deployment::TaskArchiver {
public:
    TaskArchiverWiring(db::DatabaseService db, std::shared_ptr<services::task::ContainerAccess> access,
                       deployment::MsgStorePtr events);
    boost::asio::awaitable<std::size_t> archive_task(db::models::Task task) override;
    boost::asio::awaitable<std::vector<deployment::ArchiveOutcome>> archive_tasks(
        std::vector<db::models::Task> tasks) override;

private:
    db::DatabaseService db_;
    std::shared_ptr<services::task::ContainerAccess> access_;
    deployment::MsgStorePtr events_;
};

/// Fills the task hooks `given` left unset with the task services' ones (in
/// `hooks`, which already holds every other service), over `container`, which
/// exists by now. Returns the task services' view of the container.
std::shared_ptr<DeploymentContainerAccess> install_task_hooks(
    deployment::DeploymentHooks& hooks, const deployment::DeploymentHooks& given,
    boost::asio::any_io_executor executor, db::DatabaseService db,
    std::shared_ptr<services::config::SharedConfig> config, deployment::MsgStorePtr events,
    const std::shared_ptr<LocalContainerService>& container);

}  // namespace orvanta::local_deployment
