#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "utils/approvals.hpp"
#include "utils/json/error.hpp"

namespace orvanta::executors {

/// How an agent's executor asks the user to allow one tool call. Shared between the
/// spawn and the agent's background tasks; callable from any thread.
class ExecutorApprovalService {
public:
    virtual ~ExecutorApprovalService() = default;

    /// The user's answer or the time-out; throws ExecutorApprovalError when the request
    /// cannot be made. May wait until the user answers (the real service bounds it).
    virtual boost::asio::awaitable<utils::approvals::ApprovalStatus> request_tool_approval(
        std::string tool_name, utils::json::Json tool_input, std::string tool_call_id) = 0;
};

}  // namespace orvanta::executors
