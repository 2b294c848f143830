#pragma once

#include "server/http/router.hpp"
#include "server/routes/route_support.hpp"

namespace orvanta::server::routes {

/// The terminal routes under /api/terminals: create, list, check-children, stop
/// and the terminal's WebSocket stream.
void mount_terminal_routes(http::Router& router, RouteContextPtr context);

}  // namespace orvanta::server::routes
