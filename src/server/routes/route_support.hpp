#pragma once

// Small pieces shared by the route files: the usage events, the task services
// built over the deployment, the adapters that bind a handler to what it works
// with, the editor a request chooses, the refusal of a WebSocket route asked for
// without an upgrade, and the one form of a service failure that a route answers
// as a case of its own.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "local_deployment/local_deployment.hpp"
#include "server/error.hpp"
#include "server/http/message.hpp"
#include "server/http/router.hpp"
#include "services/config/config.hpp"
#include "services/task/container_access.hpp"
#include "services/task/workflow_task.hpp"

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

using ContextHandler = boost::asio::awaitable<http::Response> (*)(const RouteContext&, http::Request&);

/// Turns a handler of the context into a route's handler: `bound_to(context)(&get_task)`.
inline auto bound_to(RouteContextPtr context) {
    return [context = std::move(context)](ContextHandler handler) {
        return [context, handler](http::Request& request) { return handler(*context, request); };
    };
}

using DeploymentHandler = boost::asio::awaitable<http::Response> (*)(const LocalDeploymentPtr&, http::Request&);

/// Turns a handler of the deployment into a route's handler: `bound_to(deployment)(&get_process)`.
inline auto bound_to(LocalDeploymentPtr deployment) {
    return [deployment = std::move(deployment)](DeploymentHandler handler) {
        return [deployment, handler](http::Request& request) { return handler(deployment, request); };
    };
}

/// The database pool of the deployment a handler works with.
inline db::DbPool& pool_of(const LocalDeploymentPtr& deployment) { return deployment->db().pool(); }
inline db::DbPool& pool_of(const RouteContext& context) { return pool_of(context.deployment); }

/// One route of a resource's table: `loads` says whether it runs under the loader of
/// the row its id names, so that a route's loader is named where it cannot be left out.
template <class Loads>
struct RouteRow {
    const char* method;
    const char* pattern;
    http::Handler handler;
    Loads loads;
};

/// Mounts the routes of `rows`, each one whose `loads` is `loaded` behind `loader`.
template <class Loads, std::size_t N>
void mount_table(http::Router& router, const RouteRow<Loads> (&rows)[N], Loads loaded, const http::Middleware& loader) {
    for (const auto& row : rows) {
        router.route(row.method, row.pattern, row.handler);
        if (row.loads == loaded) router.layer(row.pattern, loader);
    }
}

/// The rows of a resource whose routes run under no loader: their `loads` is left out.
enum class NoLoader {};

/// Mounts the routes of `rows`, none behind a loader.
template <std::size_t N>
void mount_table(http::Router& router, const RouteRow<NoLoader> (&rows)[N]) {
    for (const auto& row : rows) router.route(row.method, row.pattern, row.handler);
}

/// The 426 answer to a request for a WebSocket route that asks for no upgrade to
/// "websocket" (in any case); nothing when it does.
std::optional<http::Response> refuse_without_upgrade(const http::Request& request);

/// The configured editor with a request's overrides of its kind and command.
services::config::EditorConfig chosen_editor(const deployment::Deployment& deployment,
                                             const std::optional<std::string>& editor_type,
                                             const std::optional<std::string>& custom_command);

/// Starts `editor` on `path`. A failure to start it is logged as "<failure_text>:
/// <error>" and thrown on as the OpenEditorError the mapping answers.
boost::asio::awaitable<void> open_in_editor_or_throw(services::config::EditorConfig editor, std::string path,
                                                     std::string failure_text);

/// How a route answers a failure it names itself: an ApiError made of the text.
using FailureAnswer = ApiError (*)(std::string_view text);

inline ApiError chat_failure(std::string_view text) {
    return ApiError::wrapped(ApiError::Kind::Chat, "ChatError", text);
}
inline ApiError container_failure(std::string_view text) {
    return ApiError::wrapped(ApiError::Kind::Container, "ContainerError", text);
}
inline ApiError database_failure(std::string_view text) {
    return ApiError::wrapped(ApiError::Kind::Database, "DatabaseError", text);
}

/// Awaits `work`; when it fails, throws `answer` of the failure's text instead.
/// For the routes whose answer to a service's failure is one case of their own
/// (an I/O error of the text, most often) rather than the failure's own mapping.
template <class T>
boost::asio::awaitable<T> failing_as(FailureAnswer answer, boost::asio::awaitable<T> work) {
    std::optional<std::string> failure;
    try {
        co_return co_await std::move(work);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    throw answer(*failure);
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
