#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "executors/approvals.hpp"
#include "executors/agents/claude/log_writer.hpp"
#include "executors/agents/claude/types.hpp"

namespace orvanta::executors::claude {

/// Decides what the system answers to Claude Code's permission and hook requests:
/// at once when no approval service is attached, otherwise by asking the user through
/// the service. Every answer of the service is also recorded in the raw log. A run in
/// plan mode without a service allows no tool beyond the plan hooks' read-only ones:
/// with no one to ask, nothing may change.
class ClaudeAgentClient {
public:
    ClaudeAgentClient(std::shared_ptr<LogWriter> log_writer, std::shared_ptr<ExecutorApprovalService> approvals,
                      bool plan_mode = false);

    /// The answer to a pre-tool hook; never fails.
    Json on_hook_callback(std::string_view callback_id, const Json& input,
                          const std::optional<std::string>& tool_use_id) const;

    /// The answer to can_use_tool. Throws ExecutorError when the approval outcome cannot
    /// be recorded in the raw log.
    boost::asio::awaitable<PermissionResult> on_can_use_tool(std::string tool_name, Json input,
                                                             std::optional<std::vector<Json>> permission_suggestions,
                                                             std::optional<std::string> tool_use_id);

    /// Asks the approval service and maps its answer; used by on_can_use_tool.
    boost::asio::awaitable<PermissionResult> handle_approval(std::string tool_use_id, std::string tool_name, Json input);

private:
    std::shared_ptr<LogWriter> log_writer_;
    /// None: every tool is approved without asking (outside plan mode).
    std::shared_ptr<ExecutorApprovalService> approvals_;
    bool plan_mode_;
};

}  // namespace orvanta::executors::claude
