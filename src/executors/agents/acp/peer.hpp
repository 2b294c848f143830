#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include "executors/async_queue.hpp"
#include "utils/async_mutex.hpp"
#include "utils/json/error.hpp"

namespace orvanta::executors::acp {

using utils::json::Json;

/// A JSON-RPC error object.
struct RpcError {
    std::int64_t code = 0;
    std::string message;
    std::optional<Json> data;

    static RpcError method_not_found() { return {-32601, "Method not found", std::nullopt}; }
    /// What a request still waiting gets when the agent's output ends.
    static RpcError shut_down() { return {-32603, "Internal error", Json("server shut down unexpectedly")}; }
    bool is_shut_down() const { return code == -32603 && data && *data == Json("server shut down unexpectedly"); }

    /// The message (the code when it is empty), then ": " and the data indented by two
    /// spaces when there is any.
    std::string display() const;
};

/// A request's answer: its result, or the agent's error.
using RpcResult = std::variant<Json, RpcError>;

/// What the agent sends the client: requests answered by the handler, notifications
/// handled in order.
class AcpPeerHandler {
public:
    virtual ~AcpPeerHandler() = default;
    /// Called by the reader, in line order, before the line that follows is read.
    virtual boost::asio::awaitable<void> on_notification(std::string method, Json params) = 0;
    /// Called by the reader, in line order, when a request arrives; the answer is then
    /// made by `on_request` in a task of its own, so a request that waits for the user
    /// never holds up the agent's other lines.
    virtual boost::asio::awaitable<void> on_request_received(const std::string& method, const Json& params) = 0;
    virtual boost::asio::awaitable<RpcResult> on_request(std::string method, Json params) = 0;
};

/// The client's end of the Agent Client Protocol with one agent child: JSON-RPC 2.0,
/// one JSON object per line in both directions. It owns the child's standard input (one
/// lock, one whole line per message) and, on a reader task of its own that is never
/// cancelled, the child's standard output, which it reads to its end so the agent never
/// blocks on a full pipe. When the output ends, every request still waiting gets
/// RpcError::shut_down().
class AcpPeer : public std::enable_shared_from_this<AcpPeer> {
public:
    using Pipe = boost::asio::posix::stream_descriptor;

    /// Builds the peer and starts its reader, detached.
    static std::shared_ptr<AcpPeer> spawn(Pipe child_stdin, Pipe child_stdout, std::shared_ptr<AcpPeerHandler> handler);

    /// Sends a request and waits for its answer (or the end of the agent's output).
    boost::asio::awaitable<RpcResult> request(std::string method, Json params);
    /// Sends a notification; a failed write is reported as false.
    boost::asio::awaitable<bool> notify(std::string method, Json params);
    /// Closes the child's standard input.
    boost::asio::awaitable<void> close_input();

    AcpPeer(Pipe child_stdin, std::shared_ptr<AcpPeerHandler> handler);
    AcpPeer(const AcpPeer&) = delete;
    AcpPeer& operator=(const AcpPeer&) = delete;

private:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    static boost::asio::awaitable<void> read_loop(std::shared_ptr<AcpPeer> peer, Pipe child_stdout);
    boost::asio::awaitable<void> handle_line(std::string_view line);
    /// Answers one of the agent's requests; holds the peer until the answer is written.
    static boost::asio::awaitable<void> answer(std::shared_ptr<AcpPeer> self, Json id, std::string method, Json params);
    /// Writes one message as compact JSON and one line feed; false when it cannot.
    boost::asio::awaitable<bool> write_message(const Json& message);
    void fail_pending();

    Strand strand_;
    utils::AsyncMutex stdin_mu_;
    std::optional<Pipe> stdin_;
    std::shared_ptr<AcpPeerHandler> handler_;

    std::mutex pending_mu_;
    bool reader_ended_ = false;
    std::int64_t next_id_ = 0;
    std::map<std::int64_t, OneShotSender<RpcResult>> pending_;
};

}  // namespace orvanta::executors::acp
