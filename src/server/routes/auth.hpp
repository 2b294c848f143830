#pragma once

// Sign-in: GitHub's device flow and the cloud account's PKCE code exchange.

#include <string>
#include <string_view>

#include "server/http/router.hpp"
#include "server/routes/route_support.hpp"

namespace orvanta::server::routes {

void mount_auth_routes(http::Router& router, LocalDeploymentPtr deployment);

/// The PKCE S256 challenge of a verifier: SHA-256 of its text, unpadded base64url.
std::string generate_code_challenge(std::string_view verifier);

/// The cloud's sign-in address for a flow type, challenge and redirect address; the
/// flow type and the redirect address are percent-encoded.
std::string cloud_sign_in_url(const std::string& auth_url, const std::string& flow_type, const std::string& challenge,
                              const std::string& redirect_uri);

}  // namespace orvanta::server::routes
