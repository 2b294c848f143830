#include "server/routes/route_support.hpp"

#include <exception>

#include "services/config/editor.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace orvanta::server::routes {

RouteContextPtr make_route_context(LocalDeploymentPtr deployment) {
    auto context = std::make_shared<RouteContext>();
    context->container_access = deployment->container_access();
    context->deployment = std::move(deployment);
    return context;
}

boost::asio::awaitable<void> open_in_editor_or_throw(services::config::EditorConfig editor, std::string path,
                                                     std::string failure_text) {
    std::exception_ptr failure;
    try {
        co_await services::config::open_file_async(std::move(editor), std::move(path));
    } catch (const services::config::OpenEditorError& e) {
        utils::logger("server::routes::route_support")->error("{}: {}", failure_text, e.what());
        failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

std::optional<http::Response> refuse_without_upgrade(const http::Request& request) {
    if (utils::text::ascii_lower(request.header("Upgrade").value_or("")) == "websocket") return std::nullopt;
    return http::Response::text(426, "Expected a WebSocket upgrade request");
}

services::config::EditorConfig chosen_editor(const deployment::Deployment& deployment,
                                             const std::optional<std::string>& editor_type,
                                             const std::optional<std::string>& custom_command) {
    return deployment.config()->read([&](const services::config::Config& c) {
        return c.editor.with_custom_command(editor_type, custom_command);
    });
}

}  // namespace orvanta::server::routes
