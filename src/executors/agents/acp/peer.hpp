#pragma once

#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "executors/jsonrpc_peer.hpp"
#include "executors/line_transport.hpp"
#include "utils/json/error.hpp"

namespace orvanta::executors::acp {

using utils::json::Json;

using RpcError = jsonrpc::Error;

/// What a request still waiting gets when the agent's output ends.
RpcError shut_down_error();
bool is_shut_down(const RpcError& e);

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

/// The client's end of the Agent Client Protocol with one agent: JSON-RPC 2.0, one JSON
/// object per line in both directions, over a line transport. The reader of the
/// JSON-RPC peer reads the agent's output to its end, so the agent never blocks on a
/// full pipe. When the output ends, every request still waiting gets shut_down_error().
class AcpPeer : public jsonrpc::Peer {
public:
    using Pipe = boost::asio::posix::stream_descriptor;

    /// Builds the peer and starts its reader, detached.
    static std::shared_ptr<AcpPeer> spawn(Pipe child_stdin, Pipe child_stdout, std::shared_ptr<AcpPeerHandler> handler);
    static std::shared_ptr<AcpPeer> spawn(std::shared_ptr<LineTransport> transport,
                                          std::shared_ptr<AcpPeerHandler> handler);

    explicit AcpPeer(std::shared_ptr<LineTransport> transport);

    /// Sends a request and waits for its answer (or the end of the agent's output): a
    /// prompt's answer comes when the turn ends, however long it takes.
    boost::asio::awaitable<RpcResult> request(std::string method, Json params);
    /// Sends a notification; a failed write is reported as false.
    boost::asio::awaitable<bool> notify(std::string method, Json params);
};

}  // namespace orvanta::executors::acp
