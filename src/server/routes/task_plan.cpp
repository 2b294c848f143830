// The plan routes of a task: its `plan.md` with live step statuses, replacing
// the text, and starting one step in a chat of its own.

#include <optional>
#include <utility>

#include "db/models/task.hpp"
#include "local_deployment/task_wiring.hpp"
#include "server/middleware/model_loaders.hpp"
#include "server/records/task_records.hpp"
#include "server/routes/tasks.hpp"
#include "server/text_limits.hpp"
#include "services/model_json/chat.hpp"
#include "services/task/plan_manager.hpp"
#include "utils/json/path.hpp"
#include "utils/json/rejection.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace orvanta::server::routes {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = utils::json;
namespace models = db::models;
using services::task::PlanManager;
using utils::workflow::Plan;
using utils::workflow::PlanStepStatus;

std::shared_ptr<spdlog::logger> log() { return utils::logger("server::routes::task_plan"); }

namespace limits = server::text_limits;

const char* status_text(PlanStepStatus status) {
    switch (status) {
    case PlanStepStatus::Todo: return "Todo";
    case PlanStepStatus::InProgress: return "InProgress";
    case PlanStepStatus::ActionRequired: return "ActionRequired";
    case PlanStepStatus::Completed: return "Completed";
    }
    return "Todo";
}

// Each step carries the same seven keys: an unset optional is written as an explicit null instead
// of being left out, so a client can read a key without testing for it first. The three routes
// that answer a plan all build it here, so a change of shape reaches them together.
json::Json plan_json(const Plan& plan) {
    json::Json steps = json::Json::array();
    for (const auto& step : plan.steps) {
        json::Json s = json::Json::object();
        s["name"] = step.name;
        s["description"] = step.description;
        // `json::Json()` is JSON null. Both branches are wrapped in `json::Json` because the two
        // sides of a conditional need a common type; the same form is used for the other optionals
        // below.
        s["chat_id"] = step.chat_id ? json::Json(step.chat_id->to_string()) : json::Json();
        if (step.executor_profile_id) {
            json::Json profile = json::Json::object();
            profile["executor"] = step.executor_profile_id->executor;
            profile["variant"] = step.executor_profile_id->variant ? json::Json(*step.executor_profile_id->variant)
                                                                   : json::Json();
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
    // Awaited outside the try block, so the container error of a task without a worktree goes out
    // as it is and is not reworded as a failure to get the plan.
    const fs::path worktree = co_await plan_worktree(ctx, task);
    const auto config = ctx.deployment->config()->read();
    // A named local, so that it lives in the coroutine's frame for as long as the awaited call
    // below uses it.
    local_deployment::HookPendingApprovals approvals(ctx.deployment->hooks().approvals);

    // Two optionals keep three outcomes apart: a failure text, a plan, or neither of them, which
    // means the task has no plan.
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
    // Having no plan is an ordinary answer here, success with null, while `edit_plan` treats the
    // same case as a failure because it has no text to change.
    if (!plan) co_return json_ok(nullptr);
    co_return json_ok(plan_json(*plan));
}

asio::awaitable<http::Response> update_task_plan(const RouteContext& ctx, http::Request& request) {
    const auto task = loaded<models::Task>(request);
    auto payload = read_json_body<records::UpdateFileRequest>(request);
    // Its step names reach commit messages.
    limits::require_text("content", payload.content);

    const fs::path worktree = co_await plan_worktree(ctx, task);
    const auto config = ctx.deployment->config()->read();
    std::optional<std::string> failure;
    try {
        // Held to the end of the try block, so the write happens under it. `edit_plan` takes the
        // same lock, which keeps this replacement from landing between its read and its write,
        // where the edit would then overwrite it.
        auto plan_lock = co_await PlanManager::lock_plan(task.id);
        co_await PlanManager::write_plan(ctx.deployment->db().pool(), config, worktree, std::move(payload.content),
                                         task.id);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Thrown after the try block has ended, when the plan lock is already released. The text is
    // the exception's own, without a prefix.
    if (failure) throw ApiError::io(*failure);
    co_return json_ok(nullptr);
}

asio::awaitable<http::Response> start_workflow_step(const RouteContext& ctx, http::Request& request) {
    const auto task = loaded<models::Task>(request);
    auto payload = read_json_body<records::StartWorkflowStepRequest>(request);
    limits::require_text("step_name", payload.step_name, limits::kTitleBytes);
    limits::require_text("base_branch", payload.base_branch, limits::kNameBytes);
    if (payload.executor_profile_id) {
        limits::require_text("executor_profile_id.variant", payload.executor_profile_id->variant, limits::kNameBytes);
        // Refused as a body naming no known executor is: the plan could not say it.
        if (const auto& variant = payload.executor_profile_id->variant;
            variant && !utils::workflow::WorkflowParser::is_plan_variant(*variant)) {
            throw ApiError::request(422,
                                    "Failed to deserialize the JSON body into the target type: "
                                    "executor_profile_id.variant: a variant is one line without ':'");
        }
    }

    const fs::path worktree = co_await plan_worktree(ctx, task);
    auto service = ctx.workflow_tasks();
    // Asked before the next statement moves the name, profile and branch out of `payload`, since
    // the answer comes from the payload as a whole.
    const bool reuse = payload.reuses_parent_worktree();
    // This only makes the awaitable; the work runs when it is awaited below. `service` is a named
    // local so that it is still there by then, and `failing_as` turns what the start throws into
    // an I/O answer.
    auto starting = service.start_step(task, worktree, std::move(payload.step_name),
                                       std::move(payload.executor_profile_id), std::move(payload.base_branch), reuse);
    const auto started = co_await failing_as(&ApiError::io, std::move(starting));
    json::Json out = json::Json::object();
    out["chat"] = json::to_json(started.second);
    co_return json_ok(std::move(out));
}

// Reads the plan, applies `edit` to its text and writes the result, under the
// task's plan lock; answers the written text. Every failure is an I/O answer.
template <class Edit>
asio::awaitable<std::string> edit_plan(const RouteContext& ctx, const models::Task& task, Edit edit) {
    // What these lookups throw passes to the caller unchanged, so a task without a worktree gets
    // its container error. Only failures inside the try block below become I/O answers.
    const fs::path worktree = co_await plan_worktree(ctx, task);
    const auto config = ctx.deployment->config()->read();
    auto& pool = ctx.deployment->db().pool();
    std::optional<std::string> failure;
    std::string written;
    try {
        // Covers the read, the edit and the write as one unit. If two requests each read the same
        // text without it, the later write would drop the step the earlier one had added.
        auto plan_lock = co_await PlanManager::lock_plan(task.id);
        auto text = co_await PlanManager::read_plan(pool, config, worktree, task.id);
        // Thrown inside the try block on purpose of the shared path: it is caught just below and
        // answered as an I/O error with this text. A plan that exists but is empty passes on to
        // `edit`.
        if (!text) throw std::runtime_error("Plan file not found");
        // An `edit` that throws does so before the write, so the stored plan stays as it was.
        // `written` is then passed on without a move because it is also the result.
        written = edit(*text);
        co_await PlanManager::write_plan(pool, config, worktree, written, task.id);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw ApiError::io(*failure);
    co_return written;
}

// The step routes call this on text that `edit_plan` has already written, so an error here reports
// a parse failure and does not undo the change.
Plan parse_written(const std::string& text) {
    try {
        return utils::workflow::WorkflowParser::parse_plan(text);
    } catch (const std::exception& e) {
        throw ApiError::io(e.what());
    }
}

// Lengths of titles and descriptions count characters, not bytes.
std::size_t characters(std::string_view s) {
    std::size_t n = 0;
    // In UTF-8 a continuation byte has the form 10xxxxxx, so masking with 0xC0 leaves 0x80; other
    // bytes start a character and count one. "é" is C3 A9: C3 gives C0 and counts, A9 gives 80 and
    // does not, so the result is 1. A letter followed by a separate combining accent counts as 2.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

asio::awaitable<http::Response> add_plan_step(const RouteContext& ctx, http::Request& request) {
    const auto task = loaded<models::Task>(request);
    auto payload = read_json_body<records::CreateStepRequest>(request);

    // Trimming serves only this test: "   " is refused, but an accepted title goes into the plan
    // with its outer spaces. The limits are inclusive, so 200 characters pass and 201 are a
    // conflict.
    if (utils::text::trim(payload.step_title).empty()) throw ApiError::conflict("Step title cannot be empty");
    if (characters(payload.step_title) > 200) throw ApiError::conflict("Step title cannot exceed 200 characters");
    if (payload.step_description && characters(*payload.step_description) > 2000) {
        throw ApiError::conflict("Description cannot exceed 2000 characters");
    }
    // The title reaches the commits of the plan and the step's chat.
    limits::require_text("step_title", payload.step_title);
    limits::require_text("step_description", payload.step_description);
    if (payload.executor_profile_id) {
        limits::require_text("executor_profile_id.variant", payload.executor_profile_id->variant, limits::kNameBytes);
        // Refused as a body naming no known executor is: the plan could not say it.
        if (const auto& variant = payload.executor_profile_id->variant;
            variant && !utils::workflow::WorkflowParser::is_plan_variant(*variant)) {
            throw ApiError::request(422,
                                    "Failed to deserialize the JSON body into the target type: "
                                    "executor_profile_id.variant: a variant is one line without ':'");
        }
    }

    // The plan's profile type names the executor by its string key, so the request's executor is
    // converted through `agent_key`. It stays empty when the body names no profile.
    std::optional<utils::workflow::ExecutorProfileId> profile;
    if (payload.executor_profile_id) {
        profile = utils::workflow::ExecutorProfileId{
            std::string(executors::agent_key(payload.executor_profile_id->executor)), payload.executor_profile_id->variant};
    }
    // Capturing by reference holds because `payload` and `profile` live in this coroutine's frame,
    // which waits below until `edit_plan` has finished with the lambda.
    auto edit = [&payload, &profile](const std::string& text) {
        using utils::workflow::WorkflowParser;
        std::string next = WorkflowParser::append_step(text, payload.step_title, payload.step_description);
        // The step is addressed by its title, so it has to be appended first. Both changes are
        // made on the text in memory and reach the plan in a single write.
        if (profile) next = WorkflowParser::update_step_executor_profile_id(next, payload.step_title, profile);
        return next;
    };
    const std::string written = co_await edit_plan(ctx, task, std::move(edit));
    json::Json out = json::Json::object();
    out["updated_plan"] = plan_json(parse_written(written));
    co_return json_ok(std::move(out));
}

asio::awaitable<http::Response> delete_plan_step(const RouteContext& ctx, http::Request& request) {
    const auto task = loaded<models::Task>(request);
    // The pattern has two parameters, so both are read, but only the index is used: the task
    // itself comes from the loader.
    const auto path = read_path<std::tuple<utils::Uuid, std::uint64_t>>(request);
    const auto index = static_cast<std::size_t>(std::get<1>(path));
    // The index is handed on without a range check here. If `delete_step` throws on it,
    // `edit_plan` answers with an I/O error and writes nothing.
    auto edit = [index](const std::string& text) { return utils::workflow::WorkflowParser::delete_step(text, index); };
    const std::string written = co_await edit_plan(ctx, task, std::move(edit));
    // The plan is the whole answer here, while adding a step wraps it in `updated_plan`; clients
    // depend on the difference.
    co_return json_ok(plan_json(parse_written(written)));
}

}  // namespace

void mount_task_plan_routes(http::Router& router, RouteContextPtr context) {
    const middleware::DeploymentPtr deployment = context->deployment;
    const auto with = bound_to(context);
    router.route("GET", "/api/tasks/{task_id}/plan", with(&get_task_plan));
    router.route("PUT", "/api/tasks/{task_id}/plan", with(&update_task_plan));
    router.route("POST", "/api/tasks/{task_id}/plan/start-step", with(&start_workflow_step));
    router.route("POST", "/api/tasks/{task_id}/plan/steps", with(&add_plan_step));
    router.route("DELETE", "/api/tasks/{task_id}/plan/steps/{step_index}", with(&delete_plan_step));
    // The handlers take their task with `loaded<models::Task>`, which relies on a loader having
    // run for the pattern. A plan route added above needs its pattern here too.
    for (const char* pattern :
         {"/api/tasks/{task_id}/plan", "/api/tasks/{task_id}/plan/start-step", "/api/tasks/{task_id}/plan/steps"}) {
        router.layer(pattern, middleware::load_task_middleware(deployment));
    }
    // The pattern with a second parameter, the step index, has a loader of its own instead of the
    // one shared above.
    router.layer("/api/tasks/{task_id}/plan/steps/{step_index}",
                 middleware::load_task_for_plan_step_middleware(deployment));
}

}  // namespace orvanta::server::routes
