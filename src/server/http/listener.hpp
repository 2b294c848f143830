#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/http/router.hpp"

namespace orvanta::server::http {

/// Which requests the listener takes: the `Host` must name localhost or an
/// address the server listens on, with its own port (DNS names are how
/// rebinding reaches a loopback server), and a foreign `Origin` is refused for
/// state-changing methods, WebSocket upgrades and "/mcp".
struct AccessPolicy {
    boost::asio::ip::address bound_address;
    std::uint16_t port = 0;

    bool host_allowed(std::string_view host_header) const;
    bool origin_allowed(std::string_view origin) const;
};

/// Accepts connections for the life of the process; an accept error is logged
/// and accepting goes on.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor,
                                   std::shared_ptr<const Router> router, AccessPolicy policy);

}  // namespace orvanta::server::http
