/*
 * Turns an agent's request to use a tool into a pending approval and suspends the agent's
 * coroutine until the status is known. The steps run in order: the task goes to review, the
 * approval is registered, a notification may be shown, and the waiter is awaited. The first and
 * third are best effort, so a standard exception there does not stop the request, while a failed
 * registration reaches the agent as an ExecutorApprovalError. The coroutines use members after
 * suspending, so the bridge must outlive a running request.
 */
#include "services/approvals/bridge.hpp"

#include "db/models/execution_process.hpp"
#include "db/models/task.hpp"
#include "executors/error.hpp"
#include "utils/log.hpp"

namespace orvanta::services::approvals {
namespace {

namespace asio = boost::asio;
using utils::approvals::ApprovalStatus;

std::shared_ptr<spdlog::logger> log() { return utils::logger("services::approvals::bridge"); }

}  // namespace

ExecutorApprovalBridge::ExecutorApprovalBridge(std::shared_ptr<Approvals> approvals, db::DatabaseService db,
                                               std::shared_ptr<config::SharedConfig> config,
                                               utils::Uuid execution_process_id, Notifier notify)
    : approvals_(std::move(approvals)),
      db_(std::move(db)),
      config_(std::move(config)),
      execution_process_id_(execution_process_id),
      notify_(std::move(notify)) {}

std::shared_ptr<ExecutorApprovalBridge> ExecutorApprovalBridge::create(std::shared_ptr<Approvals> approvals,
                                                                     db::DatabaseService db,
                                                                     std::shared_ptr<config::SharedConfig> config,
                                                                     utils::Uuid execution_process_id,
                                                                     Notifier notify) {
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<ExecutorApprovalBridge>(new ExecutorApprovalBridge(
        std::move(approvals), std::move(db), std::move(config), execution_process_id, std::move(notify)));
}

asio::awaitable<void> ExecutorApprovalBridge::ensure_task_in_review() {
    std::optional<db::models::ExecutionContext> ctx;
    try {
        ctx = co_await db::models::ExecutionProcess::load_context(db_.pool(), execution_process_id_);
    } catch (const std::exception&) {
        // Without the context there is no task to move, and the approval is still requested.
        co_return;
    }
    // Leaves a task in any other status, one already in review included, as it is.
    if (ctx->task.status != db::models::TaskStatus::InProgress) co_return;
    try {
        co_await db::models::Task::update_status(db_.pool(), ctx->task.id, db::models::TaskStatus::InReview);
    } catch (const std::exception& e) {
        log()->warn("Failed to update task status to InReview for approval request: {}", e.what());
    }
}

asio::awaitable<ApprovalStatus> ExecutorApprovalBridge::request_tool_approval(std::string tool_name,
                                                                             utils::json::Json tool_input,
                                                                             std::string tool_call_id) {
    // Runs before the approval can be answered: an answer moves a task in review back to
    // "inprogress", and a later write here could undo that.
    co_await ensure_task_in_review();

    utils::approvals::CreateApprovalRequest create;
    // Copied, not moved, because the notification text below needs the name again.
    create.tool_name = tool_name;
    create.tool_input = std::move(tool_input);
    create.tool_call_id = std::move(tool_call_id);
    ApprovalRequest request = ApprovalRequest::from_create(std::move(create), execution_process_id_);

    config::Config snapshot = config_->read();
    // Declared outside the try so that only registration errors are rewrapped; a failed wait, such
    // as a cancelled one, passes out unchanged.
    std::optional<ApprovalWaiter> waiter;
    try {
        auto creating = approvals_->create_with_waiter(std::move(request), db_, std::move(snapshot));
        auto created = co_await std::move(creating);
        waiter.emplace(std::move(created.second));
    } catch (const std::exception& e) {
        throw executors::ExecutorApprovalError::request_failed(e.what());
    }

    if (notify_) {
        auto settings = config_->read([](const config::Config& c) { return c.notifications; });
        std::string title = "Approval Needed";
        std::string message = "Tool '" + tool_name + "' requires approval";
        try {
            auto shown = notify_(std::move(settings), std::move(title), std::move(message));
            // An answer given while this is awaited is not lost: the channel keeps the status, and
            // the wait below then returns at once.
            co_await std::move(shown);
        } catch (const std::exception& e) {
            log()->warn("Approval notification failed: {}", e.what());
        }
    }

    ApprovalStatus status = co_await waiter->wait();
    if (status.kind() == ApprovalStatus::Kind::Pending) {
        throw executors::ExecutorApprovalError::request_failed("approval finished in pending state");
    }
    co_return status;
}

}  // namespace orvanta::services::approvals
