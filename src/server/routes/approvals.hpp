#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "deployment/deployment.hpp"
#include "server/http/router.hpp"
#include "services/approvals/approvals.hpp"

namespace orvanta::server::routes {

/// GET /api/approvals/stream/ws, and POST /api/approvals/{id}/respond, which answers 200 with the bare `ApprovalStatus`
/// JSON, every failure with 500 and an empty body (a body that is not an
/// `ApprovalResponse` is refused with the JSON reader's status and text).
void mount_approvals_routes(http::Router& router, std::shared_ptr<const deployment::Deployment> deployment,
                            std::shared_ptr<services::approvals::Approvals> approvals);

/// GET /api/approvals/stream/ws: the pending approvals alone, live
/// (`Approvals::stream_pending`); 426 without a WebSocket upgrade.
boost::asio::awaitable<http::Response> stream_pending_approvals_ws(std::shared_ptr<services::approvals::Approvals> approvals,
                                                                   http::Request& request);

boost::asio::awaitable<http::Response> respond_to_approval(const deployment::Deployment& deployment,
                                                           services::approvals::Approvals& approvals,
                                                           http::Request& request);

}  // namespace orvanta::server::routes
