#pragma once

#include <memory>

#include "deployment/deployment.hpp"
#include "server/http/router.hpp"

namespace orvanta::server::routes {

/// The onboarding checks of git and npx, and the agents' install, version and
/// sign-in instruction routes. Their answers are bare JSON objects.
void mount_setup_routes(http::Router& router, std::shared_ptr<const deployment::Deployment> deployment);

}  // namespace orvanta::server::routes
