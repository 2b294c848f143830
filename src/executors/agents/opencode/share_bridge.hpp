#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "utils/broadcast.hpp"
#include "utils/json/error.hpp"

// The loopback server that stands where OpenCode expects its sharing service, one per
// OpenCode run: it answers "/share_create", "/share_delete" and "/share_sync" and
// publishes every synced object whose secret checks out to the run's subscribers.
namespace orvanta::executors::opencode {

using utils::json::Json;

/// The body of "/share_sync": one changed object of a session.
struct ShareSyncReq {
    std::string session_id;
    std::string secret;
    std::string key;
    Json content;
};

/// Events a subscriber may fall behind by before it loses the oldest.
inline constexpr std::size_t kShareEventCapacity = 10000;

/// The line text of a published event, behind the "[oc-share] " prefix: compact JSON
/// {"sessionID", "key", "content"}; the secret stays out of the log.
std::string share_line_json(const ShareSyncReq& event);

class Bridge {
public:
    struct Server;

    /// Binds 127.0.0.1 on a port the system chooses and starts serving on the
    /// awaiting coroutine's executor. Throws std::system_error when the listener cannot be bound.
    static boost::asio::awaitable<std::shared_ptr<Bridge>> start();

    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;
    /// Stops the server as `shutdown` does.
    ~Bridge();

    /// "http://127.0.0.1:<port>", without a trailing slash.
    const std::string& base_url() const;
    std::uint16_t port() const;

    /// A receiver of the events published from now on. The channel closes once the
    /// bridge is gone and the server has finished its connections.
    utils::broadcast::Receiver<ShareSyncReq> subscribe();

    /// Stops accepting connections; open ones are answered to their end. Any number
    /// of calls, from any thread; never fails, never waits.
    void shutdown();

private:
    explicit Bridge(std::shared_ptr<Server> server) : server_(std::move(server)) {}
    std::shared_ptr<Server> server_;
};

}  // namespace orvanta::executors::opencode
