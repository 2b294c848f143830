#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace orvanta::server::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

/// Case-insensitive header lookup; the first header of that name wins.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

/// One incoming request, as the router and the handlers see it. Nothing here
/// depends on the HTTP library, so route files stay cheap to compile.
struct Request {
    std::string method;  ///< upper case, e.g. "GET"
    std::string target;  ///< the request target as sent
    std::string path;    ///< the target up to "?", still percent-encoded
    std::string query;   ///< the text after "?", or empty
    std::string id;      ///< given by the listener to a request answered 5xx; the answer and its log line carry it
    Headers headers;
    std::string body;
    /// Parameters captured by the route pattern, still percent-encoded.
    std::vector<std::pair<std::string, std::string>> params;
    /// Values that middleware hands to handlers (loaded rows), keyed by type.
    std::unordered_map<std::type_index, std::any> extensions;

    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
    std::optional<std::string_view> param(std::string_view name) const;

    template <class T>
    void insert_extension(T value) {
        extensions[std::type_index(typeid(T))] = std::move(value);
    }
    template <class T>
    const T* extension() const {
        auto it = extensions.find(std::type_index(typeid(T)));
        return it == extensions.end() ? nullptr : std::any_cast<T>(&it->second);
    }
};

/// One Server-Sent Event: its name (none when empty) and its data.
struct SseEventText {
    std::string_view event;
    std::string_view data;
};

/// Writes Server-Sent Events to one client.
class SseWriter {
public:
    virtual ~SseWriter() = default;
    /// Sends one event; returns false once the client has gone.
    virtual boost::asio::awaitable<bool> send(std::string_view event, std::string_view data) = 0;
    /// Sends the events in order, written together where the stream can; returns false
    /// once the client has gone. By default one `send` after the other.
    virtual boost::asio::awaitable<bool> send_all(std::span<const SseEventText> events);
    /// Sends a comment line that keeps idle connections open.
    virtual boost::asio::awaitable<bool> keep_alive() = 0;
};

/// One accepted WebSocket connection.
class WebSocket {
public:
    virtual ~WebSocket() = default;
    /// Sends a text message; returns false once the peer has gone.
    virtual boost::asio::awaitable<bool> send_text(std::string_view text) = 0;
    /// Sends each text as a text message of its own, in order, written together where
    /// the connection can; returns false once the peer has gone (the rest unsent). By
    /// default one `send_text` after the other.
    virtual boost::asio::awaitable<bool> send_texts(std::span<const std::string_view> texts);
    /// Receives the next text or binary message; empty once the peer closed.
    virtual boost::asio::awaitable<std::optional<std::string>> receive() = 0;
    /// Starts the closing handshake.
    virtual boost::asio::awaitable<void> close() = 0;
    /// Starts the closing handshake with a close code and reason the page reads (codes
    /// 4000 to 4999 are the application's own). By default a plain `close`.
    virtual boost::asio::awaitable<void> close_with(std::uint16_t code, std::string_view reason);
};

struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    /// When set, the connection turns into an event stream fed by this function.
    std::function<boost::asio::awaitable<void>(SseWriter&)> sse;
    /// When set (on an upgrade request), the connection becomes a WebSocket.
    std::function<boost::asio::awaitable<void>(WebSocket&)> websocket;

    static Response text(unsigned status, std::string body);
    static Response json(unsigned status, std::string body);
    static Response empty(unsigned status);
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

/// Logs, at trace level, a request refused before its handler ran ("rejecting
/// request"): the answer's status and body, and what kind of input did not fit.
void log_rejection(unsigned status, std::string_view body, std::string_view kind);

}  // namespace orvanta::server::http
