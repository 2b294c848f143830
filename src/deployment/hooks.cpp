#include "deployment/hooks.hpp"

#include <stdexcept>

#include "utils/log.hpp"

namespace orvanta::deployment {

void TaskStatusRecalculator::spawn_recalculation(Uuid task_id, std::string_view reason) {
    utils::logger("deployment::hooks")->trace("Task status recalculation of {} {} is not set up", task_id, reason);
}

boost::asio::awaitable<bool> Approvals::has_pending_for_processes(std::vector<Uuid>) { co_return false; }

std::shared_ptr<executors::ExecutorApprovalService> Approvals::executor_bridge(Uuid) { return nullptr; }

std::string ImageService::canonicalise_image_paths(std::string prompt, const std::filesystem::path&) {
    return prompt;
}

boost::asio::awaitable<void> ImageService::copy_task_images_to_worktree(std::filesystem::path, Uuid) { co_return; }

boost::asio::awaitable<void> ImageService::copy_follow_up_images(std::filesystem::path, std::vector<Uuid>) {
    co_return;
}

boost::asio::awaitable<void> ImageService::delete_orphaned_images() { co_return; }

std::vector<PlanStep> WorkflowTaskService::parse_plan(std::string_view) { return {}; }

boost::asio::awaitable<std::optional<std::vector<PlanStep>>> WorkflowTaskService::plan_with_status(
    Uuid, std::filesystem::path) {
    co_return std::nullopt;
}

boost::asio::awaitable<void> WorkflowTaskService::start_step(db::models::Task, PlanStep,
                                                             db::models::ExecutionContext) {
    throw std::runtime_error("plan steps cannot be started by this server");
    co_return;
}

db::AfterConnect EventService::create_hook(MsgStorePtr, std::shared_ptr<std::atomic<std::uint64_t>>,
                                           db::DatabaseService) {
    return {};
}


boost::asio::awaitable<void> FileSearchCache::warm_most_active(db::DatabaseService) { co_return; }

void PrMonitor::start(db::DatabaseService, std::shared_ptr<services::config::SharedConfig>) {}

DeploymentHooks DeploymentHooks::with_defaults() const {
    DeploymentHooks h = *this;
    if (!h.task_status) h.task_status = std::make_shared<TaskStatusRecalculator>();
    if (!h.approvals) h.approvals = std::make_shared<Approvals>();
    if (!h.images) h.images = std::make_shared<ImageService>();
    if (!h.workflow_tasks) h.workflow_tasks = std::make_shared<WorkflowTaskService>();
    if (!h.events) h.events = std::make_shared<EventService>();
    if (!h.file_search) h.file_search = std::make_shared<FileSearchCache>();
    if (!h.pr_monitor) h.pr_monitor = std::make_shared<PrMonitor>();
    return h;
}

}  // namespace orvanta::deployment
