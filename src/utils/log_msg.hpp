#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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

/// A notice of the server's own about a run: it was killed by a signal, part of its
/// work was left out of the commit, lines of its output were lost. It travels in the
/// run's store as a standard-error message whose text begins with a mark no output
/// text holds (the mark is made afresh by each server process), so that the
/// normaliser's error-output reader meets it in the log's order, live and in a
/// rebuild. Its stored line is a kind of its own ({"Notice":...}); the raw log and the
/// stream events show its text alone.
struct Notice {
    enum class Kind { System, Error };
    Kind kind = Kind::Error;
    /// When it was given, kept so that a rebuilt entry carries the same time.
    std::string timestamp;
    std::string text;
    bool operator==(const Notice&) const = default;
};

/// The standard-error message that carries `notice`.
Stderr notice_message(const Notice& notice);
/// The notice a standard-error text carries, or none for any other text.
std::optional<Notice> read_notice(std::string_view stderr_text);
/// Whether a standard-error text carries a notice.
bool is_notice(std::string_view stderr_text);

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

namespace detail {

// The shared payload of a LogMsg and of all its copies.
struct MsgNode {
    using Variant = std::variant<Stdout, Stderr, JsonPatch, SessionId, Finished>;

    MsgNode(Variant v, bool shared_forever, const std::string* written = nullptr)
        : immortal(shared_forever), patch_as_text(written != nullptr), value(std::move(v)), text(written) {}
    // A patch held as its written text, which lies in the same allocation right after
    // the node (see `LogMsg::patch_node`).
    explicit MsgNode(std::string_view written_after)
        : immortal(false), patch_as_text(true), value(std::in_place_index<2>, JsonPatch{Json()}), own_text(written_after) {}
    MsgNode(const MsgNode&) = delete;
    MsgNode& operator=(const MsgNode&) = delete;
    ~MsgNode();

    std::atomic<std::uint32_t> refs{1};
    const bool immortal;
    // A patch is held as its written text alone (the alternative in `value` is left
    // empty); its operations are read back into `tree` only when someone asks for them.
    const bool patch_as_text;
    const Variant value;
    // A patch's written text, in the node's own allocation; empty for other messages.
    const std::string_view own_text;
    // The WebSocket text once written; owned unless it is one of the fixed texts.
    mutable std::atomic<const std::string*> text{nullptr};
    mutable std::atomic<const JsonPatch*> tree{nullptr};
};

}  // namespace detail

/// One message of a process's log. Immutable and cheap to copy: copies share one
/// reference-counted payload, so the message store's history, its live channel and
/// every subscriber hold the same message. Thread-safe for concurrent readers.
class LogMsg {
public:
    using Variant = detail::MsgNode::Variant;

    /// The end marker; records that hold a message are read into a default value first.
    LogMsg() noexcept;
    LogMsg(Stdout v) : LogMsg(Variant(std::in_place_index<0>, std::move(v))) {}
    LogMsg(Stderr v) : LogMsg(Variant(std::in_place_index<1>, std::move(v))) {}
    /// Writes the patch's text at once and keeps that text rather than the tree.
    LogMsg(JsonPatch v);
    LogMsg(SessionId v) : LogMsg(Variant(std::in_place_index<3>, std::move(v))) {}
    LogMsg(Finished) noexcept : LogMsg() {}

    LogMsg(const LogMsg& o) noexcept : node_(o.node_) { retain(node_); }
    /// Leaves `o` as the end marker.
    LogMsg(LogMsg&& o) noexcept : node_(std::exchange(o.node_, finished_node())) {}
    LogMsg& operator=(const LogMsg& o) noexcept {
        retain(o.node_);
        release(std::exchange(node_, o.node_));
        return *this;
    }
    LogMsg& operator=(LogMsg&& o) noexcept {
        if (this != &o) release(std::exchange(node_, std::exchange(o.node_, finished_node())));
        return *this;
    }
    ~LogMsg() { release(node_); }

    /// For the broadcast channel (broadcast::CountedShare): the payload as a plain
    /// pointer, whose references the channel counts for its receivers.
    using SharedHandle = detail::MsgNode*;
    /// The one reference `m` held, as a handle; `m` is left as the end marker.
    static SharedHandle into_handle(LogMsg&& m) noexcept { return std::exchange(m.node_, finished_node()); }
    /// A message that owns one reference of `h`, taken without touching the payload.
    static LogMsg adopt_handle(SharedHandle h) noexcept { return LogMsg(h, Adopt{}); }
    static void add_handle_refs(SharedHandle h, std::uint32_t n) noexcept {
        if (!h->immortal) h->refs.fetch_add(n, std::memory_order_relaxed);
    }
    static void drop_handle_refs(SharedHandle h, std::uint32_t n) noexcept { release_n(h, n); }

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(node_->value);
    }
    /// The payload of the given form, or null. A patch's operations are read back from
    /// its text on the first request and kept with the message for every copy.
    template <class T>
    const T* get_if() const {
        if constexpr (std::is_same_v<T, JsonPatch>) {
            return patch_if();
        } else {
            return std::get_if<T>(&node_->value);
        }
    }

    /// Approximate memory cost in bytes, the unit of the message store's history bound.
    /// For a patch this writes its JSON text once; the text is kept with the message.
    std::size_t approx_bytes() const;

    /// The Server-Sent Event for this message. Never fails.
    SseEvent to_sse_event() const;
    /// The event name and data of `to_sse_event`, without copies; they live as long as
    /// the message (any copy of it).
    std::string_view sse_event_name() const;
    std::string_view sse_data() const;

    /// The WebSocket text frame: the JSON form, {"finished":true} for the end marker,
    /// {"error":"serialization_failed"} when the JSON cannot be written. Never fails.
    /// Written once per message and shared by every copy, which it lives as long as.
    std::string_view to_ws_message_unchecked() const;

    /// Compact JSON text in the externally tagged form. Throws Json::type_error when a
    /// patch holds text that is not valid UTF-8.
    std::string to_json_text() const;

    /// The stored-log line: the JSON text followed by one line feed.
    std::string to_stored_line() const { return to_json_text() + "\n"; }

    /// The JSON value of this message (same shape as `to_json_text`).
    Json to_json() const;

    /// Reads one of the five JSON forms, or a stored notice; throws LogMsgParseError
    /// otherwise.
    static LogMsg from_json(const Json& j);

    /// Parses compact or spaced JSON text of one message; throws LogMsgParseError.
    static LogMsg from_json_text(std::string_view text);

    bool operator==(const LogMsg& o) const;

private:
    friend class PatchWriter;
    using Node = detail::MsgNode;

    explicit LogMsg(Variant v);
    struct Adopt {};
    LogMsg(Node* n, Adopt) noexcept : node_(n) {}
    // The shared end marker: never counted, never freed, so that default and moved-from
    // messages cost no allocation.
    static Node* finished_node() noexcept;
    static void retain(Node* n) noexcept;
    static void release(Node* n) noexcept;
    static void release_n(Node* n, std::uint32_t count) noexcept;
    static void destroy(Node* n) noexcept;
    // A patch's node with its text `written` in the same allocation.
    static Node* patch_node(std::string_view written);
    // The frame text, written on first use by whichever reader comes first.
    std::string_view cached_text() const;
    const JsonPatch* patch_if() const;

    Node* node_;
};

inline LogMsg::Node* LogMsg::finished_node() noexcept {
    // Deliberately never freed: messages in objects with static lifetime may outlive any
    // static destructor.
    static Node* const node = new Node(Variant(std::in_place_index<4>), true);
    return node;
}

inline LogMsg::LogMsg() noexcept : node_(finished_node()) {}

inline void LogMsg::retain(Node* n) noexcept {
    if (!n->immortal) n->refs.fetch_add(1, std::memory_order_relaxed);
}

inline void LogMsg::release(Node* n) noexcept {
    if (!n->immortal && n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(n);
}

inline void LogMsg::release_n(Node* n, std::uint32_t count) noexcept {
    if (count != 0 && !n->immortal && n->refs.fetch_sub(count, std::memory_order_acq_rel) == count) destroy(n);
}

/// Writes a patch as compact JSON with each operation's "op" member first.
/// Throws Json::type_error for text that is not valid UTF-8.
std::string patch_to_text(const Json& patch);

/// Appends `value` as compact JSON, as `Json::dump` writes it. Throws Json::type_error
/// for text that is not valid UTF-8.
void append_json(std::string& out, const Json& value);
/// Appends `text` as a JSON string, as `Json::dump` writes it. Throws Json::type_error
/// for text that is not valid UTF-8.
void append_json_string(std::string& out, std::string_view text);

/// Writes a patch's text straight into a message, with no tree in between: operation
/// by operation, "op" first, then "path", then "value" given as JSON text written
/// already (by `append_json`, `append_json_string` or the record kit). The message
/// holds the same text as one made from the tree of that patch.
class PatchWriter {
public:
    PatchWriter();
    /// An operation without a value ("remove").
    PatchWriter& op(std::string_view op, std::string_view path);
    /// An operation whose value is the JSON text `value_json`, taken as it stands.
    PatchWriter& op(std::string_view op, std::string_view path, std::string_view value_json);
    /// An operation whose value `write(text)` appends to the text as JSON. When `write`
    /// throws, the writer's text is unusable: make a new writer.
    template <class Write>
    PatchWriter& op_written(std::string_view op, std::string_view path, Write&& write) {
        begin_op(op, path);
        text_ += ",\"value\":";
        write(text_);
        text_ += '}';
        return *this;
    }
    /// The message of the operations written so far. The writer is empty afterwards.
    LogMsg finish();

private:
    void begin_op(std::string_view op, std::string_view path);
    std::string text_;
    bool first_ = true;
};

/// The codec of the JSON record kit (utils/json/record.hpp): json::to_json, json::from_text.
struct LogMsgCodec {
    static LogMsg decode(const Json& j);
    static Json encode(const LogMsg& m) { return m.to_json(); }
};
LogMsgCodec json_codec(LogMsg*);

}  // namespace orvanta::utils::log_msg
