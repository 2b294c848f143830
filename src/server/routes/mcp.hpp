#pragma once

#include <memory>

#include "server/http/router.hpp"
#include "server/mcp/mcp_service.hpp"
#include "server/routes/route_support.hpp"

namespace orvanta::server::routes {

/// The MCP endpoint on every method of "/mcp" (and below it) over the
/// deployment's pool; a task deleted through it is released as the deletion
/// route releases one.
void mount_mcp_routes(http::Router& router, RouteContextPtr context, mcp::McpOptions options = {});

}  // namespace orvanta::server::routes
