#pragma once

// Serves a router on a free loopback port of the given loop, as the server does.

#include <cstdint>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/http/listener.hpp"
#include "server/http/router.hpp"

namespace orvanta::testing {

/// Starts serving `router` and returns the port it listens on.
inline std::uint16_t serve_on_loopback(boost::asio::any_io_executor ex, std::shared_ptr<server::http::Router> router,
                                       server::http::ListenerOptions options = {}) {
    namespace asio = boost::asio;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t port = acceptor.local_endpoint().port();
    server::http::AccessPolicy policy{asio::ip::make_address("127.0.0.1"), port};
    asio::co_spawn(ex, server::http::serve(std::move(acceptor), std::move(router), policy, options), asio::detached);
    return port;
}

}  // namespace orvanta::testing
