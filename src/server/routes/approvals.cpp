#include "server/routes/approvals.hpp"

#include <stdexcept>

#include "db/models/execution_process.hpp"
#include "server/error.hpp"
#include "services/approvals/bridge.hpp"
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

asio::awaitable<services::approvals::MsgStorePtr> store_of(std::shared_ptr<const deployment::Deployment> deployment,
                                                           utils::Uuid execution_process_id) {
    if (!deployment) co_return nullptr;
    auto store = co_await deployment->msg_stores()->get(execution_process_id);
    if (!store) co_return nullptr;
    co_return *store;
}

asio::awaitable<void> notify_through(std::shared_ptr<const deployment::Deployment> deployment,
                                     services::config::NotificationConfig settings, std::string title,
                                     std::string message) {
    if (!deployment || !deployment->hooks().notifications) co_return;
    co_await deployment->hooks().notifications->notify(std::move(settings), std::move(title), std::move(message));
}

}  // namespace

void mount_approvals_routes(http::Router& router, std::shared_ptr<const deployment::Deployment> deployment,
                            std::shared_ptr<services::approvals::Approvals> approvals) {
    router.route("POST", "/api/approvals/{id}/respond",
                 [deployment = std::move(deployment), approvals = std::move(approvals)](http::Request& request) {
                     return respond_to_approval(*deployment, *approvals, request);
                 });
}

asio::awaitable<http::Response> respond_to_approval(const deployment::Deployment& deployment,
                                                    services::approvals::Approvals& approvals, http::Request& request) {
    // The body is read the way every JSON route reads its body: refusals come before any work.
    auto body = read_json_body<ApprovalResponse>(request);
    if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
    std::string id;
    try {
        id = json::decode_path<std::string>(request.params);
    } catch (const json::PathError& e) {
        co_return http::Response::text(static_cast<unsigned>(e.status()), json::path_rejection_text(e));
    }

    services::config::Config config = deployment.config()->read();
    std::optional<services::approvals::RespondOutcome> outcome;
    try {
        auto answering = approvals.respond(deployment.db(), std::move(config), std::move(id), std::move(std::get<ApprovalResponse>(body)));
        outcome = co_await std::move(answering);
    } catch (const std::exception& e) {
        log()->error("Failed to respond to approval: {}", e.what());
        co_return http::Response::empty(500);
    }

    if (outcome->status.kind() == ApprovalStatus::Kind::Approved && outcome->tool_name == "ExitPlanMode") {
        std::optional<db::models::ExecutionContext> ctx;
        try {
            ctx = co_await db::models::ExecutionProcess::load_context(deployment.db().pool(),
                                                                      outcome->execution_process_id);
        } catch (const std::exception&) {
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

LiveApprovals::LiveApprovals(asio::any_io_executor executor, services::approvals::ApprovalsOptions options)
    : binding_(std::make_shared<Binding>()) {
    std::weak_ptr<Binding> weak = binding_;
    services::approvals::MsgStoreLookup lookup = [weak](utils::Uuid id) {
        auto binding = weak.lock();
        return store_of(binding ? binding->lock() : nullptr, id);
    };
    registry_ = services::approvals::Approvals::create(std::move(executor), std::move(lookup), std::move(options));
}

void LiveApprovals::bind(const std::shared_ptr<const deployment::Deployment>& deployment) {
    std::lock_guard guard(binding_->mu);
    binding_->deployment = deployment;
}

asio::awaitable<bool> LiveApprovals::has_pending_for_processes(std::vector<utils::Uuid> process_ids) {
    co_return registry_->has_pending_for(process_ids);
}

std::shared_ptr<executors::ExecutorApprovalService> LiveApprovals::executor_bridge(utils::Uuid execution_process_id) {
    auto deployment = binding_->lock();
    if (!deployment) throw std::runtime_error("the approval registry is not connected to the deployment");
    std::weak_ptr<const deployment::Deployment> weak = deployment;
    services::approvals::Notifier notify = [weak](services::config::NotificationConfig settings, std::string title,
                                                  std::string message) {
        return notify_through(weak.lock(), std::move(settings), std::move(title), std::move(message));
    };
    return services::approvals::ExecutorApprovalBridge::create(registry_, deployment->db(), deployment->config(),
                                                             execution_process_id, std::move(notify));
}

}  // namespace orvanta::server::routes
