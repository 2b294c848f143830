#include "server/routes/router.hpp"

#include "local_deployment/local_deployment.hpp"
#include "server/error.hpp"
#include "server/routes/approvals.hpp"
#include "server/routes/auth.hpp"
#include "server/routes/chat_git.hpp"
#include "server/routes/chats.hpp"
#include "server/routes/config.hpp"
#include "server/routes/events.hpp"
#include "server/routes/execution_processes.hpp"
#include "server/routes/feedback.hpp"
#include "server/routes/file_routes.hpp"
#include "server/routes/github.hpp"
#include "server/routes/health.hpp"
#include "server/routes/mcp.hpp"
#include "server/routes/projects.hpp"
#include "server/routes/setup.hpp"
#include "server/routes/task_templates.hpp"
#include "server/routes/tasks.hpp"
#include "server/routes/terminals.hpp"
#include "server/routes/workflows.hpp"
#include "utils/text.hpp"

namespace orvanta::server::routes {

std::shared_ptr<http::Router> router(const RouterContext& context) {
    auto r = std::make_shared<http::Router>();
    // The frontend routes live as long as the router that calls them.
    auto frontend = std::make_shared<FrontendRoutes>(context.web_assets, context.anonymous_id);
    r->route("GET", "/", [frontend](http::Request& req) { return frontend_root(*frontend, req); });
    r->route("GET", "/{*path}", [frontend](http::Request& req) { return frontend_path(*frontend, req); });
    r->route("GET", "/api/health", health_check);
    // An unknown API path gets an API answer, never the page: a client that asked for
    // JSON would read HTML as a success. Other methods stay 405, as for any path.
    const auto no_api_route = [](http::Request& req) -> boost::asio::awaitable<http::Response> {
        co_return ApiError::not_found("No API route for " + utils::text::from_utf8_lossy(req.path)).into_response();
    };
    for (const char* pattern : {"/api", "/api/", "/api/{*path}"}) r->route("GET", pattern, no_api_route);
    if (context.deployment) {
        mount_events_routes(*r, context.deployment);
        mount_config_routes(*r, context.deployment);
        mount_workflows_routes(*r, context.deployment);
        mount_approvals_routes(*r, context.deployment, context.deployment->approvals());
        auto routes = make_route_context(context.deployment);
        mount_project_routes(*r, routes);
        mount_task_routes(*r, routes);
        // Chats: list, creation, reads, stop, deletion, sub-chats, dev server, turn
        // replacement, follow-ups and drafts.
        mount_chat_routes(*r, routes);
        mount_file_routes(*r, routes);
        // Execution processes, templates, container lookup and the chats' git routes.
        mount_execution_process_routes(*r, context.deployment);
        mount_task_template_routes(*r, context.deployment);
        mount_container_routes(*r, context.deployment);
        mount_chat_git_routes(*r, context.deployment);
        // The MCP endpoint and the terminals.
        mount_mcp_routes(*r, routes);
        mount_terminal_routes(*r, routes);
        // Onboarding: environment checks and the agents' command-line set-up.
        mount_setup_routes(*r, context.deployment);
        mount_feedback_routes(*r, context.deployment);
        // Sign-in (GitHub device flow, cloud account), GitHub repositories and the
        // projects made from them.
        mount_auth_routes(*r, context.deployment);
        mount_github_routes(*r, context.deployment);
    }
    return r;
}

}  // namespace orvanta::server::routes
