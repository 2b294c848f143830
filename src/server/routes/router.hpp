#pragma once

#include <memory>

#include "server/http/router.hpp"
#include "server/routes/frontend.hpp"

namespace orvanta::local_deployment {
class LocalDeployment;
}

namespace orvanta::server::routes {

/// What the routes need from the running system.
struct RouterContext {
    AssetLookup web_assets;
    std::string anonymous_id;
    std::shared_ptr<local_deployment::LocalDeployment> deployment;
};

/// Builds the complete router: the API under "/api" and the web application on
/// every other GET path. Built once at start-up, never changed afterwards.
std::shared_ptr<http::Router> router(const RouterContext& context);

}  // namespace orvanta::server::routes
