#pragma once

#include <atomic>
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
#include <boost/asio/strand.hpp>

#include "executors/async_queue.hpp"
#include "executors/agents/spawned.hpp"
#include "utils/async_mutex.hpp"
#include "utils/json/error.hpp"

// Line-framed JSON-RPC with Codex's app server: one object per line, no "jsonrpc"
// member either way, answers matched to requests by their exact id.
namespace orvanta::executors::codex {

using utils::json::Json;

struct JSONRPCRequest {
    Json id;
    std::string method;
    std::optional<Json> params;
};
struct JSONRPCNotification {
    std::string method;
    std::optional<Json> params;
};
struct JSONRPCResponse {
    Json id;
    Json result;
};
struct JSONRPCErrorError {
    std::int64_t code = 0;
    std::string message;
    std::optional<Json> data;
};
struct JSONRPCError {
    Json id;
    JSONRPCErrorError error;
};
using JSONRPCMessage = std::variant<JSONRPCRequest, JSONRPCNotification, JSONRPCResponse, JSONRPCError>;

/// The message a line holds: the first of request, notification, response and error
/// that fits; none for anything else (not JSON, another shape, text after the value).
std::optional<JSONRPCMessage> decode_message(std::string_view line);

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
/// and, on a reader task of its own (on the peer's strand), reads its standard output
/// to the end. The reader is the only party that reads the output and is never
/// cancelled. When it stops it ends the turn: "finished" from the callbacks signals
/// success, any other stop (end of output, a read error, a failing callback) signals
/// failure after the callbacks were told why. Waiting requests then fail.
class JsonRpcPeer : public std::enable_shared_from_this<JsonRpcPeer> {
public:
    using Pipe = boost::asio::posix::stream_descriptor;

    /// Starts the reader, detached, and returns at once.
    static std::shared_ptr<JsonRpcPeer> spawn(Pipe child_stdin, Pipe child_stdout,
                                              std::shared_ptr<JsonRpcCallbacks> callbacks,
                                              std::shared_ptr<ExitSignalSender> exit);

    explicit JsonRpcPeer(Pipe child_stdin);
    JsonRpcPeer(const JsonRpcPeer&) = delete;
    JsonRpcPeer& operator=(const JsonRpcPeer&) = delete;

    boost::asio::any_io_executor get_executor() { return stdin_.get_executor(); }
    /// 1, 2, 3, ... unique across every sender of this peer.
    Json next_request_id();
    /// Writes `message` as compact JSON and a line feed, whole. Throws ExecutorError (Io).
    boost::asio::awaitable<void> send(const Json& message);
    /// Writes `text` and a line feed under the input lock. Throws ExecutorError (Io).
    boost::asio::awaitable<void> write_line(std::string text);
    /// Sends the request `message` (whose id is `id`) and waits, with no time limit, for
    /// its answer's "result". Throws ExecutorError (Io) with "{method} request failed:
    /// {message}", "server was shutdown while waiting for {method} response" or
    /// "{method} request was dropped"; a failed write unchanged.
    boost::asio::awaitable<Json> request(const Json& id, const Json& message, std::string_view method);

private:
    struct Outcome {
        enum class Kind { Result, Error, Shutdown } kind;
        Json value;  // the result, or the error object
    };
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    static boost::asio::awaitable<void> read_loop(std::shared_ptr<JsonRpcPeer> peer, Pipe out,
                                                  std::shared_ptr<JsonRpcCallbacks> callbacks,
                                                  std::shared_ptr<ExitSignalSender> exit);
    /// Handles one line; true when reading is to stop because the turn is finished.
    boost::asio::awaitable<bool> handle_line(std::string line, JsonRpcCallbacks& callbacks);
    void resolve_pending(const Json& id, Outcome outcome);
    void fail_pending();

    Strand strand_;
    utils::AsyncMutex stdin_mu_;
    Pipe stdin_;
    std::mutex pending_mu_;
    bool reader_ended_ = false;
    std::map<std::string, OneShotSender<Outcome>> pending_;  // keyed by the id's JSON text
    std::atomic<std::int64_t> next_id_{1};
};

}  // namespace orvanta::executors::codex
