#include "executors/approvals.hpp"

namespace orvanta::executors {

boost::asio::awaitable<utils::approvals::ApprovalStatus> NoopExecutorApprovalService::request_tool_approval(
    std::string, utils::json::Json, std::string) {
    co_return utils::approvals::ApprovalStatus::approved();
}

}  // namespace orvanta::executors
