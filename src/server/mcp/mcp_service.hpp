#pragma once

// The MCP endpoint: the streamable-HTTP transport with stateful sessions and
// the JSON-RPC dispatch over each session's `TaskServer`.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "server/http/message.hpp"
#include "server/mcp/task_tools.hpp"

namespace orvanta::server::mcp {

inline constexpr std::string_view kServerName = "orvanta";
inline constexpr std::string_view kServerVersion = "1.0.0";
inline constexpr std::string_view kProtocolVersion = "2025-03-26";

struct McpOptions {
    /// A session that sees no request (and holds no open stream) this long is closed.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::hours(1);
    /// Sessions kept at most; a new one beyond this closes the least recently used.
    std::size_t max_sessions = 256;
    std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(15);
};

/// One HTTP service for every method on `/mcp`; it reads only the method, the
/// headers and the body. Safe to call from any thread.
class McpService {
public:
    McpService(std::shared_ptr<db::DbPool> pool, TaskDeletion before_delete, McpOptions options);

    boost::asio::awaitable<http::Response> handle(http::Request& request);

    /// Live sessions, expired ones swept first.
    std::size_t session_count();

private:
    struct Session {
        Session(std::string id, TaskServer server) : id(std::move(id)), server(std::move(server)) {}
        const std::string id;
        TaskServer server;
        // Guarded by the store's mutex.
        bool serving = false;
        bool closed = false;
        Json client_info;
        std::chrono::steady_clock::time_point last_used;
    };
    using SessionPtr = std::shared_ptr<Session>;

    boost::asio::awaitable<http::Response> post(http::Request& request);
    http::Response get(const http::Request& request);
    http::Response remove(const http::Request& request);

    SessionPtr create_session(const Json& client_info);
    SessionPtr find_session(const std::string& id);
    void close_session(const SessionPtr& session);
    void touch(Session& session);
    bool is_closed(Session& session);
    void sweep_locked(std::chrono::steady_clock::time_point now);

    /// The result or JSON-RPC error for one request of a serving session.
    boost::asio::awaitable<Json> answer(Session& session, const Json& message);

    std::shared_ptr<db::DbPool> pool_;
    TaskDeletion before_delete_;
    const McpOptions options_;
    std::mutex mu_;
    std::unordered_map<std::string, SessionPtr> sessions_;
};

/// The endpoint the router nests at `/mcp`, over the shared pool.
std::shared_ptr<McpService> create_mcp_service(std::shared_ptr<db::DbPool> pool, TaskDeletion before_delete = {},
                                               McpOptions options = {});

}  // namespace orvanta::server::mcp
