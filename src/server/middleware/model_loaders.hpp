#pragma once

#include <memory>

#include "deployment/deployment.hpp"
#include "server/http/router.hpp"

namespace orvanta::server::middleware {

/// Loaders for the routes that address one row by an id in their path. Each reads
/// the id, loads the row and puts it into the request's extensions for the handler
/// (`request.extension<db::models::Task>()` and so on); a malformed id answers 400
/// with the path rejection text, a missing row 404 and a failed read 500, both with
/// an empty body and one error line. Install with `Router::layer` on every pattern
/// of the group.
using DeploymentPtr = std::shared_ptr<const deployment::Deployment>;

/// "{id}": a Project.
http::Middleware load_project_middleware(DeploymentPtr deployment);
/// "{task_id}": a Task.
http::Middleware load_task_middleware(DeploymentPtr deployment);
/// "{task_id}" and "{*path}": a Task (the path is the handler's to read).
http::Middleware load_task_for_file_ops_middleware(DeploymentPtr deployment);
/// "{task_id}" and "{step_index}" (an unsigned 64-bit number): a Task.
http::Middleware load_task_for_plan_step_middleware(DeploymentPtr deployment);
/// "{id}": a Chat.
http::Middleware load_chat_middleware(DeploymentPtr deployment);
/// "{id}": an ExecutionProcess.
http::Middleware load_execution_process_middleware(DeploymentPtr deployment);
/// "{template_id}": a TaskTemplate.
http::Middleware load_task_template_middleware(DeploymentPtr deployment);

}  // namespace orvanta::server::middleware
