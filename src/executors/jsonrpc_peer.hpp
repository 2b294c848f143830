#pragma once

#include <atomic>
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
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "executors/async_queue.hpp"
#include "executors/line_transport.hpp"
#include "utils/json/error.hpp"

// JSON-RPC over a line transport, one object a line, as the agents' app servers and
// the ACP agents speak it. One peer serves both: Codex writes no "jsonrpc" member,
// the ACP agents want "2.0".
namespace orvanta::executors::jsonrpc {

using utils::json::Json;

/// A JSON-RPC error object.
struct Error {
    std::int64_t code = 0;
    std::string message;
    std::optional<Json> data;

    static Error method_not_found() { return {-32601, "Method not found", std::nullopt}; }
    static Error internal() { return {-32603, "Internal error", std::nullopt}; }

    /// The message (the code when it is empty), then ": " and the data indented by two
    /// spaces when there is any.
    std::string display() const;
    /// The error object as written.
    Json to_json() const;
};

struct Request {
    Json id;
    std::string method;
    std::optional<Json> params;
};
struct Notification {
    std::string method;
    std::optional<Json> params;
};
struct Response {
    Json id;
    Json result;
};
struct ErrorResponse {
    Json id;
    Error error;
};
using Message = std::variant<Request, Notification, Response, ErrorResponse>;

/// The message a line holds: the first of request, notification, response and error
/// that fits; none for anything else (not JSON, another shape, text after the value).
/// An id is an integer or a string; a method with any other id is a notification.
std::optional<Message> decode_message(std::string_view line);

/// Whether written messages carry "jsonrpc": "2.0".
enum class Framing { Bare, Versioned };

/// The message objects as written: a request {"method", "id", "params"} (versioned:
/// {"jsonrpc", "id", "method", "params"}), a notification {"method"} with "params" when
/// given, an answer {"id", "result"} or {"id", "error"}.
Json request_message(Framing framing, const Json& id, std::string_view method, Json params);
Json notification_message(Framing framing, std::string_view method, std::optional<Json> params);
Json response_message(Framing framing, const Json& id, std::variant<Json, Error> answer);

/// How one of the system's requests ended.
struct Answer {
    enum class Kind {
        Result,    // `result` holds the answer
        Error,     // `error` holds the peer's error
        Ended,     // the peer's output ended first (or had, before the request)
        Dropped,   // a later request under the same id took its place
        TimedOut,  // no answer within the deadline
        Unsent,    // the request could not be written (`write_error`)
    };
    Kind kind = Kind::Ended;
    Json result;
    Error error;
    boost::system::error_code write_error;
};

/// Why the reader stopped.
struct End {
    enum class Kind {
        Finished,       // a notification handler said the conversation is over
        Closed,         // the peer's output ended
        ReadFailed,     // reading failed (`detail`: the error's message)
        HandlerFailed,  // a handler threw (`detail`: its text)
    };
    Kind kind = Kind::Closed;
    std::string detail;
};

class Peer;

/// What the reader hands each line to, in line order; every operation is awaited to
/// its end before the next line is read. An exception stops the reader.
class Handler {
public:
    virtual ~Handler() = default;
    virtual boost::asio::awaitable<void> on_request(std::shared_ptr<Peer> peer, std::string raw, Request request) = 0;
    /// True when the conversation is over and reading is to stop.
    virtual boost::asio::awaitable<bool> on_notification(std::shared_ptr<Peer> peer, std::string raw,
                                                         Notification notification) = 0;
    /// An answer to one of the system's requests, before its waiter goes on.
    virtual boost::asio::awaitable<void> on_answer(std::shared_ptr<Peer> peer, std::string raw,
                                                   const Message& answer) = 0;
    /// A line that is no JSON-RPC message.
    virtual boost::asio::awaitable<void> on_other_line(std::string raw) = 0;
    /// Called once, when the reader stops, before the requests still waiting end.
    /// Must not throw.
    virtual boost::asio::awaitable<void> on_end(End end) = 0;
};

/// The system's end of one JSON-RPC conversation. A reader task of its own (on the
/// peer's strand, started by `start`) is the only party that reads the transport and
/// is never cancelled; it reads to the end of the output or until a notification
/// handler finishes the conversation. Writes go through the transport, one whole line
/// each. Every request waits at most its deadline.
class Peer : public std::enable_shared_from_this<Peer> {
public:
    Peer(std::shared_ptr<LineTransport> transport, Framing framing, std::int64_t first_id = 1);
    virtual ~Peer() = default;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    /// Starts the reader, detached; call once, right after making the peer.
    void start(std::shared_ptr<Handler> handler);

    boost::asio::any_io_executor get_executor() const { return strand_; }
    /// first_id, first_id + 1, ... unique across every sender of this peer.
    Json next_request_id();

    /// Writes the request {"method", "id", "params"} and waits for its answer, at most
    /// `deadline` (none: for as long as the peer's output lasts).
    boost::asio::awaitable<Answer> request(Json id, std::string_view method, Json params,
                                           std::optional<std::chrono::milliseconds> deadline);
    /// The same for a request message made by the caller, whose id is `id`.
    boost::asio::awaitable<Answer> call(const Json& id, const Json& message,
                                        std::optional<std::chrono::milliseconds> deadline);
    /// Writes {"method"} with "params" when given.
    boost::asio::awaitable<boost::system::error_code> notify(std::string_view method,
                                                             std::optional<Json> params = std::nullopt);
    /// Writes the answer {"id", "result"} or {"id", "error"} to one of the peer's requests.
    boost::asio::awaitable<boost::system::error_code> respond(Json id, std::variant<Json, Error> answer);
    /// Writes `message` as it stands, as compact JSON.
    boost::asio::awaitable<boost::system::error_code> send(const Json& message);
    /// Closes the input of the other side.
    boost::asio::awaitable<void> close_input();

protected:
    LineTransport& transport() { return *transport_; }

private:
    struct Waiter {
        std::uint64_t serial;
        OneShotSender<Answer> sender;
    };
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    static boost::asio::awaitable<void> read_loop(std::shared_ptr<Peer> peer, std::shared_ptr<Handler> handler);
    boost::asio::awaitable<bool> handle_line(std::string line, Handler& handler);
    /// Hands `answer` to the waiter under `id` (only the one of `serial`, when given).
    void resolve(const std::string& key, Answer answer, std::optional<std::uint64_t> serial = std::nullopt);
    void fail_pending();

    std::shared_ptr<LineTransport> transport_;
    Framing framing_;
    Strand strand_;
    std::mutex pending_mu_;
    bool reader_ended_ = false;
    std::uint64_t next_serial_ = 0;
    std::map<std::string, Waiter> pending_;  // keyed by the id's JSON text
    std::atomic<std::int64_t> next_id_;
};

}  // namespace orvanta::executors::jsonrpc
