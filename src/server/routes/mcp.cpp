/*
 * Puts a single MCP service, built on the deployment's shared pool, behind both "/mcp" and the
 * paths below it.
 */
#include "server/routes/mcp.hpp"

#include "server/routes/tasks.hpp"

namespace orvanta::server::routes {

void mount_mcp_routes(http::Router& router, RouteContextPtr context, mcp::McpOptions options) {
    mcp::TaskDeletion release = [context](db::models::Task task) -> boost::asio::awaitable<std::uint64_t> {
        // This copy in the coroutine frame keeps the context alive until the deletion ends, even
        // if the lambda is destroyed first.
        RouteContextPtr held = context;
        co_return co_await delete_task_and_its_work(*held, std::move(task));
    };
    auto service = mcp::create_mcp_service(context->deployment->db().shared_pool(), std::move(release), options);
    auto handler = [service](http::Request& request) { return service->handle(request); };
    router.route("*", "/mcp", handler);
    router.route("*", "/mcp/{*rest}", handler);
}

}  // namespace orvanta::server::routes
