#include "server/routes/route_support.hpp"


namespace orvanta::server::routes {

RouteContextPtr make_route_context(LocalDeploymentPtr deployment) {
    auto context = std::make_shared<RouteContext>();
    context->container_access = deployment->container_access();
    context->deployment = std::move(deployment);
    return context;
}

}  // namespace orvanta::server::routes
