#pragma once

// The workflow routes: the list, one workflow's steps, and the folder synchronisation.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "deployment/deployment.hpp"
#include "server/http/router.hpp"

namespace orvanta::server::routes {

/// GET /api/workflows, GET /api/workflows/{id}, POST /api/workflows/sync.
void mount_workflows_routes(http::Router& router, std::shared_ptr<const deployment::Deployment> deployment);

/// GET /api/workflows[?project_id=…]: the global workflows, or those a project
/// sees; built-in ones first, each group by name.
boost::asio::awaitable<http::Response> list_workflows(const deployment::Deployment& deployment,
                                                      http::Request& request);

/// GET /api/workflows/{id}: the stored workflow parsed into its steps; 409 when
/// its text does not parse, a database error (500) when no row has the id.
boost::asio::awaitable<http::Response> get_workflow(const deployment::Deployment& deployment,
                                                    http::Request& request);

/// POST /api/workflows/sync[?project_id=…]: reads the workflow folders into the
/// store now and answers the counts.
boost::asio::awaitable<http::Response> sync_workflows(const deployment::Deployment& deployment,
                                                      http::Request& request);

}  // namespace orvanta::server::routes
