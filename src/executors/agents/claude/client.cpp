/*
 * Turns a permission question into an allow or deny value through a chain of early returns, where
 * the order of the checks decides the outcome. A hook callback answers "allow" or "ask"; the
 * tool-use path settles what it can locally and hands the rest to the approval step. That step
 * waits for the service, writes the outcome to the raw log, and only then builds the result.
 * Failures of the service become denials, while failures to record the outcome leave as
 * exceptions.
 */
#include "executors/agents/claude/client.hpp"

#include "executors/error.hpp"
#include "executors/agents/claude/claude_json.hpp"
#include "utils/log.hpp"

namespace orvanta::executors::claude {

namespace asio = boost::asio;
using utils::approvals::ApprovalStatus;

namespace {

auto log() { return utils::logger("executors::claude::client"); }

PermissionDeny deny(std::string message) { return PermissionDeny{std::move(message), false}; }

}  // namespace

ClaudeAgentClient::ClaudeAgentClient(std::shared_ptr<LogWriter> log_writer,
                                     std::shared_ptr<ExecutorApprovalService> approvals, bool plan_mode)
    : log_writer_(std::move(log_writer)), approvals_(std::move(approvals)), plan_mode_(plan_mode) {}

Json ClaudeAgentClient::on_hook_callback(std::string_view callback_id, const Json&,
                                         const std::optional<std::string>&) const {
    // With no service but plan mode on, this test fails on purpose: a callback other than
    // kAutoApproveCallback then gets "ask" instead of a blanket allow.
    if (!approvals_ && !plan_mode_) return hook_output("allow", "Auto-approved by SDK");
    if (callback_id == kAutoApproveCallback) return hook_output("allow", "Approved by SDK");
    return hook_output("ask", "Forwarding to canusetool service");
}

asio::awaitable<PermissionResult> ClaudeAgentClient::on_can_use_tool(std::string tool_name, Json input,
                                                                     std::optional<std::vector<Json>>,
                                                                     std::optional<std::string> tool_use_id) {
    // Must stay ahead of the next check, which allows every tool when there is no service and
    // would let plan mode through.
    if (!approvals_ && plan_mode_) {
        log()->warn("Tool '{}' refused: plan mode without an approval service", tool_name);
        co_return deny("Plan mode: there is no one to approve this tool use, so it was not run");
    }
    if (!approvals_) co_return PermissionAllow{std::move(input), std::nullopt};
    if (!tool_use_id) {
        // Without an id the request cannot be shown to the user; refusing is the only
        // answer that does not run the tool unapproved.
        log()->warn("No tool_use_id available for tool '{}', cannot request approval", tool_name);
        co_return deny("Tool approval requires a tool_use_id; the tool use was not approved");
    }
    co_return co_await handle_approval(std::move(*tool_use_id), std::move(tool_name), std::move(input));
}

asio::awaitable<PermissionResult> ClaudeAgentClient::handle_approval(std::string tool_use_id, std::string tool_name,
                                                                     Json input) {
    ApprovalStatus status;
    try {
        // The arguments are passed as named values, not moved, because the name, id and input are
        // all needed again below.
        status = co_await approvals_->request_tool_approval(tool_name, input, tool_use_id);
    } catch (const std::exception& e) {
        log()->error("Tool approval request failed: {}", e.what());
        co_return deny("Tool approval request failed");
    }

    const ClaudeJson record = lines::ApprovalResponse{tool_use_id, tool_name, status};
    std::string text;
    try {
        text = claude_json_to_text(record);
    } catch (const std::exception& e) {
        throw ExecutorError::json(e.what());
    }
    // Logged before any result is returned, so an exception here means that even an approved tool
    // gets no allow.
    co_await log_writer_->log_raw(text);

    switch (status.kind()) {
    case ApprovalStatus::Kind::Approved:
        if (tool_name == "ExitPlanMode") {
            // The user approved the plan as a whole: its steps run without asking again.
            PermissionUpdate leave_plan{PermissionUpdateType::SetMode, PermissionMode::BypassPermissions,
                                        PermissionUpdateDestination::Session};
            co_return PermissionAllow{std::move(input), std::vector<PermissionUpdate>{leave_plan}};
        }
        co_return PermissionAllow{std::move(input), std::nullopt};
    case ApprovalStatus::Kind::Denied: {
        std::string reason = "Denied by user";
        // A denial with the reason "too risky" is returned with that text; one without a reason
        // keeps "Denied by user".
        if (status.reason()) reason = *status.reason();
        co_return deny(std::move(reason));
    }
    case ApprovalStatus::Kind::TimedOut:
        co_return deny("Approval request timed out");
    case ApprovalStatus::Kind::Pending:
        break;
    }
    // Pending breaks out of the switch to here, so an undecided status ends as a denial.
    co_return deny("Approval still pending (unexpected)");
}

}  // namespace orvanta::executors::claude
