#pragma once

#include <memory>

#include "deployment/deployment.hpp"
#include "server/http/router.hpp"

namespace orvanta::server::routes {

/// POST /api/feedback: checks the text, adds the installation's facts and posts it
/// to the feedback webhook.
void mount_feedback_routes(http::Router& router, std::shared_ptr<const deployment::Deployment> deployment);

}  // namespace orvanta::server::routes
