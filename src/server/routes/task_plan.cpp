// The plan routes of a task: its `plan.md` with live step statuses, replacing
// the text, and starting one step in a chat of its own.

#include <optional>
#include <utility>

#include "db/models/task.hpp"
#include "local_deployment/task_wiring.hpp"
#include "server/middleware/model_loaders.hpp"
#include "server/records/task_records.hpp"
#include "server/routes/tasks.hpp"
#include "services/records/chat.hpp"
#include "services/task/plan_manager.hpp"
#include "utils/log.hpp"

namespace orvanta::server::routes {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = utils::json;
namespace models = db::models;
using services::task::PlanManager;
using utils::workflow::Plan;
using utils::workflow::PlanStepStatus;

std::shared_ptr<spdlog::logger> log() { return utils::logger("server::routes::tasks"); }

const char* status_text(PlanStepStatus status) {
    switch (status) {
    case PlanStepStatus::Todo: return "Todo";
    case PlanStepStatus::InProgress: return "InProgress";
    case PlanStepStatus::ActionRequired: return "ActionRequired";
    case PlanStepStatus::Completed: return "Completed";
    }
    return "Todo";
}

json::Json plan_json(const Plan& plan) {
    json::Json steps = json::Json::array();
    for (const auto& step : plan.steps) {
        json::Json s = json::Json::object();
        s["name"] = step.name;
        s["description"] = step.description;
        s["chat_id"] = step.chat_id ? json::Json(step.chat_id->to_string()) : json::Json();
        if (step.executor_profile_id) {
            json::Json profile = json::Json::object();
            profile["executor"] = step.executor_profile_id->executor;
            if (step.executor_profile_id->variant) profile["variant"] = *step.executor_profile_id->variant;
            s["executor_profile_id"] = std::move(profile);
        } else {
            s["executor_profile_id"] = nullptr;
        }
        s["status"] = status_text(step.status);
        s["plan_line_start"] = step.plan_line_start ? json::Json(*step.plan_line_start) : json::Json();
        s["plan_line_end"] = step.plan_line_end ? json::Json(*step.plan_line_end) : json::Json();
        steps.push_back(std::move(s));
    }
    json::Json out = json::Json::object();
    out["workflow_name"] = plan.workflow_name ? json::Json(*plan.workflow_name) : json::Json();
    out["steps"] = std::move(steps);
    out["current_step_index"] = plan.current_step_index ? json::Json(*plan.current_step_index) : json::Json();
    return out;
}

/// The task's worktree; a task without one is answered with the container error.
asio::awaitable<fs::path> plan_worktree(const RouteContext& ctx, const models::Task& task) {
    std::string ref = co_await ctx.deployment->container().get_task_container_ref(task.id);
    co_return fs::path(std::move(ref));
}

asio::awaitable<http::Response> get_task_plan(const RouteContext& ctx, http::Request& request) {
    const auto task = loaded<models::Task>(request);
    const fs::path worktree = co_await plan_worktree(ctx, task);
    const auto config = ctx.deployment->config()->read();
    local_deployment::HookPendingApprovals approvals(ctx.deployment->hooks().approvals);

    std::optional<Plan> plan;
    std::optional<std::string> failure;
    try {
        plan = co_await PlanManager::get_plan_with_status(ctx.deployment->db().pool(), config, approvals, task.id,
                                                          worktree);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log()->error("Failed to get plan with statuses: {}", *failure);
        throw ApiError::io("Failed to get plan with statuses: " + *failure);
    }
    if (!plan) co_return json_ok(nullptr);
    co_return json_ok(plan_json(*plan));
}

asio::awaitable<http::Response> update_task_plan(const RouteContext& ctx, http::Request& request) {
    const auto task = loaded<models::Task>(request);
    auto body = read_json_body<records::UpdateFileRequest>(request);
    if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
    auto payload = std::move(std::get<records::UpdateFileRequest>(body));

    const fs::path worktree = co_await plan_worktree(ctx, task);
    const auto config = ctx.deployment->config()->read();
    std::optional<std::string> failure;
    try {
        co_await PlanManager::write_plan(ctx.deployment->db().pool(), config, worktree, std::move(payload.content),
                                         task.id);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw ApiError::io(*failure);
    co_return json_ok(nullptr);
}

asio::awaitable<http::Response> start_workflow_step(const RouteContext& ctx, http::Request& request) {
    const auto task = loaded<models::Task>(request);
    auto body = read_json_body<records::StartWorkflowStepRequest>(request);
    if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
    auto payload = std::move(std::get<records::StartWorkflowStepRequest>(body));

    const fs::path worktree = co_await plan_worktree(ctx, task);
    auto service = ctx.workflow_tasks();
    const bool reuse = payload.reuses_parent_worktree();
    std::optional<models::Chat> chat;
    std::optional<std::string> failure;
    try {
        auto started = co_await service.start_step(task, worktree, std::move(payload.step_name),
                                                   std::move(payload.executor_profile_id),
                                                   std::move(payload.base_branch), reuse);
        chat = std::move(started.second);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw ApiError::io(*failure);
    json::Json out = json::Json::object();
    out["chat"] = json::to_json(*chat);
    co_return json_ok(std::move(out));
}

}  // namespace

void mount_task_plan_routes(http::Router& router, RouteContextPtr context) {
    const middleware::DeploymentPtr deployment = context->deployment;
    auto with = [context](asio::awaitable<http::Response> (*handler)(const RouteContext&, http::Request&)) {
        return [context, handler](http::Request& request) { return handler(*context, request); };
    };
    router.route("GET", "/api/tasks/{task_id}/plan", with(&get_task_plan));
    router.route("PUT", "/api/tasks/{task_id}/plan", with(&update_task_plan));
    router.route("POST", "/api/tasks/{task_id}/plan/start-step", with(&start_workflow_step));
    for (const char* pattern : {"/api/tasks/{task_id}/plan", "/api/tasks/{task_id}/plan/start-step"}) {
        router.layer(pattern, middleware::load_task_middleware(deployment));
    }
}

}  // namespace orvanta::server::routes
