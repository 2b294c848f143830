#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "deployment/deployment.hpp"
#include "server/http/router.hpp"
#include "services/approvals/approvals.hpp"

namespace orvanta::server::routes {

/// POST /api/approvals/{id}/respond: answers 200 with the bare `ApprovalStatus`
/// JSON, every failure with 500 and an empty body (a body that is not an
/// `ApprovalResponse` is refused with the JSON reader's status and text).
void mount_approvals_routes(http::Router& router, std::shared_ptr<const deployment::Deployment> deployment,
                            std::shared_ptr<services::approvals::Approvals> approvals);

boost::asio::awaitable<http::Response> respond_to_approval(const deployment::Deployment& deployment,
                                                           services::approvals::Approvals& approvals,
                                                           http::Request& request);

}  // namespace orvanta::server::routes
