#include "server/routes/route_support.hpp"

#include "local_deployment/task_wiring.hpp"

namespace orvanta::server::routes {

RouteContextPtr make_route_context(LocalDeploymentPtr deployment) {
    auto slot = std::make_shared<local_deployment::ContainerSlot>();
    slot->bind(deployment->container_ptr());
    auto context = std::make_shared<RouteContext>();
    context->deployment = std::move(deployment);
    context->container_access = std::make_shared<local_deployment::DeploymentContainerAccess>(std::move(slot));
    return context;
}

}  // namespace orvanta::server::routes
