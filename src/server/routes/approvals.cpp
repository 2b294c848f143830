/*
 * Answers pending approvals over HTTP and streams them live over a WebSocket. Responding passes
 * the request body to the approvals service, then turns its result or its refusal into a status
 * code: 200 with the new status, 409 when the answer comes too late, 500 for other failures. An
 * approved ExitPlanMode tool call also moves its run out of plan mode before the answer is sent.
 * The routes share one approvals object, which the mounted handlers keep alive.
 */
#include "server/routes/approvals.hpp"

#include <stdexcept>

#include "db/models/execution_process.hpp"
#include "server/routes/events.hpp"
#include "server/routes/route_support.hpp"
#include "server/error.hpp"
#include "utils/json/path.hpp"
#include "utils/json/record.hpp"
#include "utils/json/rejection.hpp"
#include "utils/json/writer.hpp"
#include "utils/log.hpp"

namespace orvanta::server::routes {
namespace {

namespace asio = boost::asio;
namespace json = utils::json;
using services::approvals::ApprovalResponse;
using utils::approvals::ApprovalStatus;

std::shared_ptr<spdlog::logger> log() { return utils::logger("server::routes::approvals"); }

using services::approvals::ApprovalError;

constexpr std::string_view kRunEndedText =
    "The run this approval belongs to has ended, so it can no longer be answered.";
constexpr std::string_view kAnsweredText = "This approval has already been answered, so it cannot be answered again.";
constexpr std::string_view kTimedOutText = "This approval has timed out, so it can no longer be answered.";

/// Whether the process exists and no longer runs; false when it cannot be read.
asio::awaitable<bool> has_ended(const deployment::Deployment& deployment, utils::Uuid process_id) {
    // The lookup yields nothing when no such process exists, and the function then gives false,
    // the same answer as for one that still runs. The caller thus reports an ended run only on
    // positive evidence from the database.
    std::optional<db::models::ExecutionProcess> process;
    try {
        process = co_await db::models::ExecutionProcess::find_by_id(deployment.db().pool(), process_id);
    } catch (const std::exception& e) {
        log()->warn("Failed to read execution process {} of an unknown approval: {}", process_id, e.what());
        co_return false;
    }
    co_return process && process->status != db::models::ExecutionProcessStatus::Running;
}

// Takes the shared pointer by value so that the coroutine's own frame keeps the approvals object
// alive for as long as the socket is being served.
asio::awaitable<void> forward_pending(http::WebSocket& ws, std::shared_ptr<services::approvals::Approvals> approvals) {
    auto stream = approvals->stream_pending();
    co_await forward_log_stream(ws, std::move(stream));
}

}  // namespace

asio::awaitable<http::Response> stream_pending_approvals_ws(std::shared_ptr<services::approvals::Approvals> approvals,
                                                            http::Request& request) {
    if (auto refusal = refuse_without_upgrade(request)) co_return std::move(*refusal);
    http::Response response = http::Response::empty(101);
    // The handler runs after this coroutine has returned its 101 response, so it owns its share of
    // the approvals and hands a copy on to the forwarding coroutine.
    response.websocket = [approvals = std::move(approvals)](http::WebSocket& ws) { return forward_pending(ws, approvals); };
    co_return response;
}

void mount_approvals_routes(http::Router& router, std::shared_ptr<const deployment::Deployment> deployment,
                            std::shared_ptr<services::approvals::Approvals> approvals) {
    // Approvals is copied here because the stream route below needs it too, while deployment has
    // no later use and is moved. The handler passes references into its own captures, so the
    // stored lambda has to outlive the coroutine it starts.
    router.route("POST", "/api/approvals/{id}/respond",
                 [deployment = std::move(deployment), approvals](http::Request& request) {
                     return respond_to_approval(*deployment, *approvals, request);
                 });
    router.route("GET", "/api/approvals/stream/ws", [approvals](http::Request& request) {
        return stream_pending_approvals_ws(approvals, request);
    });
}

asio::awaitable<http::Response> respond_to_approval(const deployment::Deployment& deployment,
                                                    services::approvals::Approvals& approvals, http::Request& request) {
    // The body is read the way every JSON route reads its body: refusals come before any work.
    auto body = read_json_body<ApprovalResponse>(request);
    std::string id = read_path<std::string>(request);

    services::config::Config config = deployment.config()->read();
    // Copied out before the body is moved into the service, since the refusal path below still
    // needs the process id.
    const utils::Uuid named_process = body.execution_process_id;
    std::optional<services::approvals::RespondOutcome> outcome;
    // The refusal is carried out of the catch block because C++ forbids co_await inside a handler,
    // and the database check below has to await.
    std::optional<ApprovalError::Kind> refused;
    std::string refusal;
    try {
        auto answering = approvals.respond(deployment.db(), std::move(config), id, std::move(body));
        outcome = co_await std::move(answering);
    } catch (const ApprovalError& e) {
        refused = e.kind();
        refusal = e.what();
    } catch (const std::exception& e) {
        log()->error("Failed to respond to approval: {}", e.what());
        co_return http::Response::empty(500);
    }
    if (refused) {
        // An approval this server no longer knows (it started again since) whose run
        // is over ended with that run as well.
        if (*refused == ApprovalError::Kind::NotFound && co_await has_ended(deployment, named_process)) {
            refused = ApprovalError::Kind::RunEnded;
        }
        // A late click is the user's ordinary case, not the server's failure: the answer
        // says what became of the approval.
        const bool late = *refused == ApprovalError::Kind::RunEnded || *refused == ApprovalError::Kind::AlreadyCompleted;
        if (late) log()->info("Approval {} answered too late: {}", id, refusal);
        else log()->error("Failed to respond to approval: {}", refusal);
        if (*refused == ApprovalError::Kind::RunEnded) co_return http::Response::text(409, std::string(kRunEndedText));
        if (*refused == ApprovalError::Kind::AlreadyCompleted) {
            // If no completed status is found, the reply falls back to saying that the approval
            // has already been answered.
            const auto status = approvals.completed_status(id);
            const bool timed_out = status && status->kind() == ApprovalStatus::Kind::TimedOut;
            co_return http::Response::text(409, std::string(timed_out ? kTimedOutText : kAnsweredText));
        }
        co_return http::Response::empty(500);
    }

    if (outcome->status.kind() == ApprovalStatus::Kind::Approved && outcome->tool_name == "ExitPlanMode") {
        // By now the approval has been answered. If its run cannot be loaded, the mode change is
        // skipped and the client still gets 200, whereas a failing mode change gives 500.
        std::optional<db::models::ExecutionContext> ctx;
        try {
            ctx = co_await db::models::ExecutionProcess::load_context(deployment.db().pool(),
                                                                      outcome->execution_process_id);
        } catch (const std::exception& e) {
            log()->error("Failed to load the run of approval {} to leave plan mode: {}", id, e.what());
        }
        if (ctx) {
            std::optional<std::string> failure;
            try {
                co_await deployment.container().exit_plan_mode_tool(ctx->execution_process, ctx->chat);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            if (failure) {
                log()->error("failed to exit plan mode: {}", *failure);
                co_return http::Response::empty(500);
            }
        }
    }
    co_return http::Response::json(200, json::to_compact(json::to_json(outcome->status)));
}

}  // namespace orvanta::server::routes
