#include "local_deployment/task_wiring.hpp"

#include <optional>
#include <utility>

#include "deployment/container_error.hpp"
#include "services/task/plan_manager.hpp"
#include "services/task/task_service.hpp"
#include "services/task/task_status_calculator.hpp"
#include "services/workflow/workflow_sync.hpp"
#include "utils/workflow_parser.hpp"

namespace orvanta::local_deployment {

namespace asio = boost::asio;
using utils::Uuid;

DeploymentContainerAccess::DeploymentContainerAccess(std::weak_ptr<LocalContainerService> container)
    : container_(std::move(container)) {}

std::shared_ptr<LocalContainerService> DeploymentContainerAccess::container() const {
    auto container = container_.lock();
    if (!container) throw deployment::ContainerError::other("The container service is not running");
    return container;
}

asio::awaitable<std::string> DeploymentContainerAccess::create(db::models::Chat chat) {
    auto container = this->container();
    co_return co_await container->create(std::move(chat));
}

asio::awaitable<std::string> DeploymentContainerAccess::ensure_container_exists(db::models::Chat chat) {
    auto container = this->container();
    co_return co_await container->ensure_container_exists(std::move(chat));
}

asio::awaitable<void> DeploymentContainerAccess::start_chat(db::models::Chat chat,
                                                            executors::ExecutorProfileId profile) {
    auto container = this->container();
    auto started = co_await container->start_chat(std::move(chat), std::move(profile));
    (void)started;  // the process is found again through the chat
}

asio::awaitable<void> DeploymentContainerAccess::stop_execution(db::models::ExecutionProcess process) {
    auto container = this->container();
    const deployment::StopOutcome outcome;
    co_await container->stop_execution(std::move(process), outcome);
}

asio::awaitable<void> DeploymentContainerAccess::copy_project_files(std::filesystem::path source,
                                                                    std::filesystem::path target,
                                                                    std::string copy_files) {
    auto container = this->container();
    co_await container->copy_project_files(std::move(source), std::move(target), std::move(copy_files));
}

asio::awaitable<void> DeploymentContainerAccess::copy_task_images_to_worktree(std::filesystem::path worktree,
                                                                              Uuid task_id) {
    auto container = this->container();
    auto images = container->hooks().images;
    co_await images->copy_task_images_to_worktree(std::move(worktree), task_id);
}

asio::awaitable<void> DeploymentContainerAccess::notify(services::config::NotificationConfig settings,
                                                        std::string title, std::string message) {
    // A notice must never fail its caller, also when the deployment is going away.
    std::shared_ptr<deployment::NotificationService> notifications;
    try {
        notifications = container()->hooks().notifications;
    } catch (const std::exception&) {
        co_return;
    }
    co_await notifications->notify(std::move(settings), std::move(title), std::move(message));
}

HookPendingApprovals::HookPendingApprovals(std::shared_ptr<deployment::Approvals> approvals)
    : approvals_(std::move(approvals)) {}

asio::awaitable<bool> HookPendingApprovals::has_pending_for_processes(std::vector<Uuid> process_ids) {
    if (process_ids.empty()) co_return false;
    co_return co_await approvals_->has_pending_for_processes(std::move(process_ids));
}

TaskStatusWiring::TaskStatusWiring(asio::any_io_executor executor, db::DatabaseService db,
                                   std::shared_ptr<services::config::SharedConfig> config,
                                   std::shared_ptr<services::task::PendingApprovals> approvals)
    : executor_(std::move(executor)), db_(std::move(db)), config_(std::move(config)), approvals_(std::move(approvals)) {}

void TaskStatusWiring::spawn_recalculation(Uuid task_id, std::string_view reason) {
    services::task::TaskStatusCalculator::spawn_recalculation(executor_, db_, config_->read(), approvals_, task_id,
                                                              std::string(reason));
}

boost::asio::awaitable<void> TaskStatusWiring::recalculate_in_turn(std::vector<Uuid> task_ids, std::string reason) {
    for (const auto& id : task_ids) {
        auto db = db_;
        auto config = config_->read();
        auto approvals = approvals_;
        auto why = reason;
        co_await services::task::TaskStatusCalculator::recalculate_in_turn(std::move(db), std::move(config),
                                                                         std::move(approvals), id, std::move(why));
    }
}

namespace {

deployment::PlanStepStatus to_hook_status(utils::workflow::PlanStepStatus status) {
    switch (status) {
        case utils::workflow::PlanStepStatus::Todo: return deployment::PlanStepStatus::Todo;
        case utils::workflow::PlanStepStatus::InProgress: return deployment::PlanStepStatus::InProgress;
        case utils::workflow::PlanStepStatus::ActionRequired: return deployment::PlanStepStatus::ActionRequired;
        case utils::workflow::PlanStepStatus::Completed: return deployment::PlanStepStatus::Completed;
    }
    return deployment::PlanStepStatus::Todo;
}

std::vector<deployment::PlanStep> hook_steps(utils::workflow::Plan plan) {
    std::vector<deployment::PlanStep> steps;
    steps.reserve(plan.steps.size());
    for (auto& s : plan.steps) {
        deployment::PlanStep step;
        step.name = std::move(s.name);
        step.chat_id = s.chat_id;
        step.status = to_hook_status(s.status);
        steps.push_back(std::move(step));
    }
    return steps;
}

}  // namespace

WorkflowTaskWiring::WorkflowTaskWiring(services::task::WorkflowTaskService service, db::DatabaseService db,
                                       std::shared_ptr<services::config::SharedConfig> config,
                                       std::shared_ptr<services::task::PendingApprovals> approvals)
    : service_(std::move(service)), db_(std::move(db)), config_(std::move(config)), approvals_(std::move(approvals)) {}

std::vector<deployment::PlanStep> WorkflowTaskWiring::parse_plan(std::string_view plan_text) {
    return hook_steps(utils::workflow::WorkflowParser::parse_plan(plan_text));
}

asio::awaitable<std::optional<std::vector<deployment::PlanStep>>> WorkflowTaskWiring::plan_with_status(
    Uuid task_id, std::filesystem::path worktree) {
    const services::config::Config config = config_->read();
    auto plan = co_await services::task::PlanManager::get_plan_with_status(db_.pool(), config, *approvals_, task_id,
                                                                          std::move(worktree));
    if (!plan) co_return std::nullopt;
    co_return hook_steps(std::move(*plan));
}

asio::awaitable<void> WorkflowTaskWiring::start_step(db::models::Task task, deployment::PlanStep step,
                                                     db::models::ExecutionContext from) {
    (void)from;  // the step's chat takes its agent from the plan or the task, not from the finished run
    auto worktree = co_await service_.get_task_worktree_path(task);
    const std::optional<executors::ExecutorProfileId> no_profile;
    const std::optional<std::string> root_base_branch;
    auto started = co_await service_.start_step(std::move(task), std::move(worktree), std::move(step.name),
                                                no_profile, root_base_branch, true);
    (void)started;
}

TaskArchiverWiring::TaskArchiverWiring(db::DatabaseService db, std::shared_ptr<services::task::ContainerAccess> access,
                                       deployment::MsgStorePtr events)
    : db_(std::move(db)), access_(std::move(access)), events_(std::move(events)) {}

asio::awaitable<std::size_t> TaskArchiverWiring::archive_task(db::models::Task task) {
    co_return co_await services::task::TaskService::archive_task(db_.pool(), *access_, *events_, std::move(task));
}

asio::awaitable<std::vector<deployment::ArchiveOutcome>> TaskArchiverWiring::archive_tasks(
    std::vector<db::models::Task> tasks) {
    auto done =
        co_await services::task::TaskService::archive_tasks(db_.pool(), *access_, *events_, std::move(tasks));
    std::vector<deployment::ArchiveOutcome> out;
    out.reserve(done.size());
    for (auto& d : done) out.push_back(deployment::ArchiveOutcome{d.subtasks, std::move(d.error)});
    co_return out;
}

// Workflow folders.

namespace {

class WorkflowSyncWiring : public deployment::WorkflowSync {
public:
    asio::awaitable<deployment::WorkflowSyncCounts> sync_all(db::DatabaseService db) override {
        const auto result = co_await services::workflow::WorkflowSyncService::sync_all(db.pool());
        deployment::WorkflowSyncCounts counts;
        counts.added = result.added;
        counts.updated = result.updated;
        counts.removed = result.removed;
        co_return counts;
    }
};

}  // namespace

std::shared_ptr<DeploymentContainerAccess> install_task_hooks(
    deployment::DeploymentHooks& hooks, const deployment::DeploymentHooks& given, asio::any_io_executor executor,
    db::DatabaseService db, std::shared_ptr<services::config::SharedConfig> config, deployment::MsgStorePtr events,
    const std::shared_ptr<LocalContainerService>& container) {
    auto access = std::make_shared<DeploymentContainerAccess>(container);
    auto approvals = std::make_shared<HookPendingApprovals>(hooks.approvals);
    if (!given.task_status) hooks.task_status = std::make_shared<TaskStatusWiring>(executor, db, config, approvals);
    if (!given.workflow_tasks) {
        hooks.workflow_tasks = std::make_shared<WorkflowTaskWiring>(services::task::WorkflowTaskService(db, config, access),
                                                                    db, config, approvals);
    }
    if (!given.archiver) {
        hooks.archiver = std::make_shared<TaskArchiverWiring>(db, access, std::move(events));
    }
    if (!given.workflow_sync) hooks.workflow_sync = std::make_shared<WorkflowSyncWiring>();
    return access;
}

}  // namespace orvanta::local_deployment
