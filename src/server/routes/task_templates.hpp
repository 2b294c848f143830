#pragma once

// Task templates (/api/templates) and the container information route
// (/api/containers/info): plain reads and writes of one table each.

#include "server/http/router.hpp"
#include "server/routes/route_support.hpp"

namespace orvanta::server::routes {

/// GET and POST /api/templates; GET, PUT and DELETE /api/templates/{template_id}.
void mount_task_template_routes(http::Router& router, LocalDeploymentPtr deployment);

/// GET /api/containers/info?ref=<worktree path>.
void mount_container_routes(http::Router& router, LocalDeploymentPtr deployment);

}  // namespace orvanta::server::routes
