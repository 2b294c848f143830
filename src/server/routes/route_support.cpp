#include "server/routes/route_support.hpp"


namespace orvanta::server::routes {

RouteContextPtr make_route_context(LocalDeploymentPtr deployment) {
    auto context = std::make_shared<RouteContext>();
    context->container_access = deployment->container_access();
    context->deployment = std::move(deployment);
    return context;
}

services::config::EditorConfig chosen_editor(const deployment::Deployment& deployment,
                                             const std::optional<std::string>& editor_type,
                                             const std::optional<std::string>& custom_command) {
    return deployment.config()->read([&](const services::config::Config& c) {
        return c.editor.with_custom_command(editor_type, custom_command);
    });
}

}  // namespace orvanta::server::routes
