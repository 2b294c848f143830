#pragma once

// Small pieces shared by the task and project route files: reading the query and
// the path of a request, the usage events, and the task services built over the
// deployment.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "local_deployment/local_deployment.hpp"
#include "server/error.hpp"
#include "server/http/message.hpp"
#include "services/task/container_access.hpp"
#include "services/task/workflow_task.hpp"
#include "utils/json/path.hpp"
#include "utils/json/query.hpp"
#include "utils/json/rejection.hpp"

namespace orvanta::server::routes {

using LocalDeploymentPtr = std::shared_ptr<local_deployment::LocalDeployment>;

/// What every task and project handler works with: the deployment, and the task
/// services bound to its container service. Built once when the routes are mounted.
struct RouteContext {
    LocalDeploymentPtr deployment;
    std::shared_ptr<services::task::ContainerAccess> container_access;

    services::task::WorkflowTaskService workflow_tasks() const {
        return {deployment->db(), deployment->config(), container_access};
    }

    /// Sends a usage event when the deployment has an analytics service.
    void track(std::string event, utils::json::Json properties) const {
        const auto& analytics = deployment->hooks().analytics;
        if (analytics) analytics->track(std::move(event), std::move(properties));
    }
};

using RouteContextPtr = std::shared_ptr<const RouteContext>;

/// The context for `deployment`, with the deployment's container access.
RouteContextPtr make_route_context(LocalDeploymentPtr deployment);

/// The request's query read as T, or the 400 refusal of the query extractor.
template <class T>
std::variant<T, http::Response> read_query(const http::Request& request) {
    namespace json = utils::json;
    try {
        return json::from_query<T>(request.query);
    } catch (const json::DecodeError& e) {
        return http::Response::text(400, json::query_rejection_text(e));
    }
}

/// The route's path parameters read as T, or the refusal of the path extractor.
template <class T>
std::variant<T, http::Response> read_path(const http::Request& request) {
    namespace json = utils::json;
    try {
        return json::decode_path<T>(request.params);
    } catch (const json::PathError& e) {
        return http::Response::text(static_cast<unsigned>(e.status()), json::path_rejection_text(e));
    }
}

/// The row a loader middleware placed into the request. The loader runs on every
/// pattern that uses this, so a missing row is a wiring fault.
template <class Row>
const Row& loaded(const http::Request& request) {
    const Row* row = request.extension<Row>();
    if (row == nullptr) throw ApiError(ApiError::Kind::Deployment, 500, "route loaded without its row");
    return *row;
}

}  // namespace orvanta::server::routes
