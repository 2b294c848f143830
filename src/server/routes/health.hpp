#pragma once

#include "server/http/router.hpp"

namespace orvanta::server::routes {

/// GET /health: always the envelope holding "OK".
boost::asio::awaitable<http::Response> health_check(http::Request& request);

}  // namespace orvanta::server::routes
