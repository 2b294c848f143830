#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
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

/// How long the listener waits for clients and how many it keeps.
struct ListenerOptions {
    /// Time a connection has to send a whole request header, counted from its
    /// start or from the end of its previous answer; then it is closed.
    std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
    /// A WebSocket with nothing queued for it whose client is not heard from and
    /// takes nothing for half of this is pinged (browsers answer), and closed when
    /// the other half passes without an answer.
    std::chrono::milliseconds websocket_idle_timeout{std::chrono::minutes(5)};
    /// A WebSocket whose client takes nothing of a pending write (or of a ping) for
    /// this long is closed (and the closing logged). One that takes something stays.
    std::chrono::milliseconds websocket_write_stall{std::chrono::seconds(60)};
    /// Open connections at most; 0 derives the number from the open-file limit.
    std::size_t max_connections = 0;
    /// Where each accepted connection runs: a loop of one thread each time (the
    /// server's connection loops). Empty: a strand of the acceptor's executor.
    std::function<boost::asio::any_io_executor()> connection_executor;
};

/// Accepts connections for the life of the process; an accept error is logged
/// and accepting goes on. At the connection limit the longest-waiting
/// connection that has not sent a whole request header yet is closed to make
/// room; when every connection is busy the new one is closed at once.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor,
                                   std::shared_ptr<const Router> router, AccessPolicy policy,
                                   ListenerOptions options = {});

}  // namespace orvanta::server::http
