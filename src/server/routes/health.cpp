/*
 * Answers the health route with a fixed 200 envelope, without consulting the request.
 */
#include "server/routes/health.hpp"

#include "utils/response.hpp"

namespace orvanta::server::routes {

boost::asio::awaitable<http::Response> health_check(http::Request&) {
    co_return http::Response::json(200, utils::response::ApiResponse::ok("OK").to_text());
}

}  // namespace orvanta::server::routes
