#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "utils/json/error.hpp"

namespace orvanta::utils::log_msg {

using Json = json::Json;

/// A piece of the process's standard output (any chunk, possibly empty).
struct Stdout {
    std::string text;
    bool operator==(const Stdout&) const = default;
};

/// A piece of the process's standard error.
struct Stderr {
    std::string text;
    bool operator==(const Stderr&) const = default;
};

/// A JSON Patch: an array of RFC 6902 operations.
struct JsonPatch {
    Json patch = Json::array();
    bool operator==(const JsonPatch&) const = default;
};

/// The coding agent's own session id.
struct SessionId {
    std::string id;
    bool operator==(const SessionId&) const = default;
};

/// The end marker: the process has ended and nothing of it follows.
struct Finished {
    bool operator==(const Finished&) const = default;
};

/// One Server-Sent Event: its name and its data text.
struct SseEvent {
    std::string event;
    std::string data;

    /// The event on the wire: an "event" line, one "data" line per line of the
    /// data (none for empty data), then the blank line that ends the event.
    std::string to_wire() const;
    bool operator==(const SseEvent&) const = default;
};

/// Raised when a stored line or JSON value is not one of the five message forms.
class LogMsgParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// One message of a process's log. A plain value: copies own their payload.
class LogMsg {
public:
    using Variant = std::variant<Stdout, Stderr, JsonPatch, SessionId, Finished>;

    /// The end marker; records that hold a message are read into a default value first.
    LogMsg() : value_(Finished{}) {}
    LogMsg(Stdout v) : value_(std::move(v)) {}
    LogMsg(Stderr v) : value_(std::move(v)) {}
    LogMsg(JsonPatch v) : value_(std::move(v)) {}
    LogMsg(SessionId v) : value_(std::move(v)) {}
    LogMsg(Finished v) : value_(v) {}

    const Variant& value() const { return value_; }
    Variant& value() { return value_; }

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value_);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value_);
    }
    template <class T>
    T* get_if() {
        return std::get_if<T>(&value_);
    }

    /// Approximate memory cost in bytes, the unit of the message store's history bound.
    std::size_t approx_bytes() const;

    /// The Server-Sent Event for this message. Never fails.
    SseEvent to_sse_event() const;

    /// The WebSocket text frame: the JSON form, {"finished":true} for the end marker,
    /// {"error":"serialization_failed"} when the JSON cannot be written. Never fails.
    std::string to_ws_message_unchecked() const;

    /// Compact JSON text in the externally tagged form. Throws Json::type_error when a
    /// patch holds text that is not valid UTF-8.
    std::string to_json_text() const;

    /// The stored-log line: the JSON text followed by one line feed.
    std::string to_stored_line() const { return to_json_text() + "\n"; }

    /// The JSON value of this message (same shape as `to_json_text`).
    Json to_json() const;

    /// Reads one of the five JSON forms; throws LogMsgParseError otherwise.
    static LogMsg from_json(const Json& j);

    /// Parses compact or spaced JSON text of one message; throws LogMsgParseError.
    static LogMsg from_json_text(std::string_view text);

    bool operator==(const LogMsg&) const = default;

private:
    Variant value_;
};

/// Writes a patch as compact JSON with each operation's "op" member first.
/// Throws Json::type_error for text that is not valid UTF-8.
std::string patch_to_text(const Json& patch);

/// The codec of the JSON record kit (utils/json/record.hpp): json::to_json, json::from_text.
struct LogMsgCodec {
    static LogMsg decode(const Json& j);
    static Json encode(const LogMsg& m) { return m.to_json(); }
};
LogMsgCodec json_codec(LogMsg*);

}  // namespace orvanta::utils::log_msg
