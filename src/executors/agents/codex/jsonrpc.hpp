#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "executors/async_queue.hpp"
#include "executors/jsonrpc_peer.hpp"
#include "executors/line_transport.hpp"
#include "executors/agents/spawned.hpp"
#include "utils/json/error.hpp"

// Line-framed JSON-RPC with Codex's app server: one object per line, no "jsonrpc"
// member either way, answers matched to requests by their exact id.
namespace orvanta::executors::codex {

using utils::json::Json;

using JSONRPCRequest = jsonrpc::Request;
using JSONRPCNotification = jsonrpc::Notification;
using JSONRPCResponse = jsonrpc::Response;
using JSONRPCErrorError = jsonrpc::Error;
using JSONRPCError = jsonrpc::ErrorResponse;
using JSONRPCMessage = jsonrpc::Message;
using jsonrpc::decode_message;

/// A request as written: {"method", "id", "params"}.
Json make_request(const Json& id, std::string_view method, Json params);
/// A notification as written: {"method"} alone, or with "params".
Json make_notification(std::string_view method, std::optional<Json> params = std::nullopt);
/// A response as written: {"id", "result"}.
Json make_response(const Json& id, Json result);

/// The end of one execution's turn, delivered once; later signals are no-ops.
class ExitSignalSender {
public:
    explicit ExitSignalSender(OneShotSender<ExecutorExitResult> sender) : sender_(std::move(sender)) {}
    void send_exit_signal(ExecutorExitResult result);
    /// Whether the end was signalled already.
    bool sent();

private:
    std::mutex mu_;
    std::optional<OneShotSender<ExecutorExitResult>> sender_;
};

class JsonRpcPeer;

/// What the peer's reader hands every line to. Each operation is awaited to its end
/// before the next line is read; an exception stops the reader.
class JsonRpcCallbacks {
public:
    virtual ~JsonRpcCallbacks() = default;
    virtual boost::asio::awaitable<void> on_request(std::shared_ptr<JsonRpcPeer> peer, std::string raw,
                                                    JSONRPCRequest request) = 0;
    virtual boost::asio::awaitable<void> on_response(std::shared_ptr<JsonRpcPeer> peer, std::string raw,
                                                     const JSONRPCResponse& response) = 0;
    virtual boost::asio::awaitable<void> on_error(std::shared_ptr<JsonRpcPeer> peer, std::string raw,
                                                  const JSONRPCError& error) = 0;
    /// True when the turn is finished and reading is to stop.
    virtual boost::asio::awaitable<bool> on_notification(std::shared_ptr<JsonRpcPeer> peer, std::string raw,
                                                         JSONRPCNotification notification) = 0;
    virtual boost::asio::awaitable<void> on_non_json(std::string raw) = 0;
    /// The reader stopped before the turn finished; `reason` says why. Called once,
    /// before the failure is signalled, so the reason can reach the log first. Must
    /// not throw.
    virtual boost::asio::awaitable<void> on_reader_stopped(std::string reason) = 0;
};

/// The system's end of one app-server child: writes whole lines to its standard input
/// and, on the reader of the JSON-RPC peer, reads its standard output to the end. When
/// the reader stops it ends the turn: "finished" from the callbacks signals success,
/// any other stop (end of output, a read error, a failing callback) signals failure
/// after the callbacks were told why. Waiting requests then fail.
class JsonRpcPeer : public jsonrpc::Peer {
public:
    using Pipe = boost::asio::posix::stream_descriptor;

    /// Starts the reader, detached, and returns at once.
    static std::shared_ptr<JsonRpcPeer> spawn(Pipe child_stdin, Pipe child_stdout,
                                              std::shared_ptr<JsonRpcCallbacks> callbacks,
                                              std::shared_ptr<ExitSignalSender> exit);
    static std::shared_ptr<JsonRpcPeer> spawn(std::shared_ptr<LineTransport> transport,
                                              std::shared_ptr<JsonRpcCallbacks> callbacks,
                                              std::shared_ptr<ExitSignalSender> exit);

    explicit JsonRpcPeer(std::shared_ptr<LineTransport> transport);

    /// Writes `message` as compact JSON and a line feed, whole. Throws ExecutorError (Io).
    boost::asio::awaitable<void> send(const Json& message);
    /// Writes `text` and a line feed. Throws ExecutorError (Io).
    boost::asio::awaitable<void> write_line(std::string text);
    /// Sends the request `message` (whose id is `id`) and waits for its answer's
    /// "result" as long as the app server's output lasts: a first start may download
    /// the program before it answers, and a stop or the program's end closes the
    /// output, which ends the wait. Throws ExecutorError (Io) with "{method} request
    /// failed: {message}", "server was shutdown while waiting for {method} response" or
    /// "{method} request was dropped"; a failed write as its error.
    boost::asio::awaitable<Json> request(const Json& id, const Json& message, std::string_view method);
};

}  // namespace orvanta::executors::codex
