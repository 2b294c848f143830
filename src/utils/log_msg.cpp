/*
 * Implements an immutable, reference-counted log message and the texts it is stored and shown as:
 * the JSON line, the WebSocket frame and the Server-Sent Event. A patch is written as text when
 * its message is made and parsed back only when its operations are asked for; frames of other
 * messages are written on first request. Such late results are published in the shared node by an
 * atomic exchange, so concurrent readers need no lock. Notices travel as marked standard error
 * text, are stored in a form of their own, and are marked again when from_json reads them.
 */
#include "utils/log_msg.hpp"

#include <cstring>
#include <new>
#include <random>

#include <fmt/format.h>

#include "utils/json/writer.hpp"
#include "utils/text.hpp"

namespace orvanta::utils::log_msg {
namespace {

// The 13 bytes before a patch's operation array. sse_data and approx_bytes cut by this length plus
// one closing brace, so code that writes a message's patch text must begin with exactly these
// bytes.
constexpr std::string_view kPatchKeyText = "{\"JsonPatch\":";

// Text payloads are UTF-8 by contract; stray bytes are replaced rather than
// turning a whole log line into an error.
std::string dump_text(const std::string& s);

// Five bytes surround key and value, so the key Stdout with the 4-byte value "hi" takes 6 + 4 + 5
// = 15. The key is not escaped and must not need it.
std::string wrap(std::string_view key, const std::string& value_text) {
    std::string out;
    out.reserve(value_text.size() + key.size() + 5);
    out += "{\"";
    out += key;
    out += "\":";
    out += value_text;
    out += '}';
    return out;
}

// The mark a notice's text begins with: a separator no one types, around random
// digits, so that output cannot pass for a notice.
const std::string& notice_mark() {
    static const std::string* const mark = [] {
        std::random_device random;
        std::string digits;
        // Zero padding keeps the length fixed: four values of 8 digits give 32, and the two
        // separators add 3 UTF-8 bytes each, 38 in all.
        for (int i = 0; i < 4; ++i) digits += fmt::format("{:08x}", random());
        return new std::string("\u2063" + digits + "\u2063");
    }();
    return *mark;
}

// Ends the timestamp inside a notice's text. Readers stop at the first one, so a timestamp must
// not contain it, while the text after it may.
constexpr char kNoticeFieldEnd = '\x1f';

std::string_view notice_kind_name(Notice::Kind kind) { return kind == Notice::Kind::System ? "system" : "error"; }

}  // namespace

namespace {

// Compact JSON exactly as the library's dump writes it, strict about UTF-8: the form
// every stored log has.
constexpr json::CompactStyle kStored{.strict_utf8 = true, .library_forms = true, .patch_ops_first = false};
// Differs from kStored only in putting "op" first, the order PatchWriter also uses. It matters for
// equality, since patches held as text are compared byte by byte.
constexpr json::CompactStyle kStoredPatch{.strict_utf8 = true, .library_forms = true, .patch_ops_first = true};

void write_string(std::string& out, std::string_view s) { json::append_string(out, s, true); }

void write_patch(std::string& out, const Json& patch) { json::append_compact(out, patch, kStoredPatch); }

// The text of a patch, or of the message holding one, built in a buffer each thread
// keeps, then copied once at its exact size.
std::string written_patch(const Json& patch, bool wrapped) {
    thread_local std::string scratch;
    // Cleared on entry rather than on exit, because a write that throws leaves a partial text
    // behind.
    scratch.clear();
    if (wrapped) scratch += "{\"JsonPatch\":";
    write_patch(scratch, patch);
    if (wrapped) scratch += '}';
    std::string out(scratch);
    if (scratch.capacity() > (std::size_t{1} << 20)) std::string().swap(scratch);  // keep no huge buffer
    return out;
}

std::string dump_text(const std::string& s) {
    // The replace handler turns bad bytes into U+FFFD, whereas write_string would throw on them.
    if (!text::is_valid_utf8(s)) return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string out;
    out.reserve(s.size() + 2);
    write_string(out, s);
    return out;
}

}  // namespace

std::string patch_to_text(const Json& patch) { return written_patch(patch, false); }

void append_json(std::string& out, const Json& value) { json::append_compact(out, value, kStored); }

void append_json_string(std::string& out, std::string_view text) { write_string(out, text); }

// Room for a typical conversation entry, so that writing one seldom grows the text.
constexpr std::size_t kPatchReserve = 256;

// Between calls text_ holds an open patch: the key, "[" and finished operations separated by
// commas. finish adds only "]}", so a writer with no operations yields {"JsonPatch":[]}.
PatchWriter::PatchWriter() {
    text_.reserve(kPatchReserve);
    text_ = kPatchKeyText;
    text_ += '[';
}

// Leaves the operation's object open: the caller adds the value, if there is one, and then the
// closing brace.
void PatchWriter::begin_op(std::string_view op, std::string_view path) {
    if (!first_) text_ += ',';
    first_ = false;
    text_ += "{\"op\":";
    write_string(text_, op);
    text_ += ",\"path\":";
    write_string(text_, path);
}

PatchWriter& PatchWriter::op(std::string_view op, std::string_view path) {
    begin_op(op, path);
    text_ += '}';
    return *this;
}

// value_json must be one complete JSON value. It is not checked here; a malformed one would
// surface only when patch_if parses the text.
PatchWriter& PatchWriter::op(std::string_view op, std::string_view path, std::string_view value_json) {
    begin_op(op, path);
    text_ += ",\"value\":";
    text_ += value_json;
    text_ += '}';
    return *this;
}

LogMsg PatchWriter::finish() {
    text_ += "]}";
    // patch_node copies the text, so text_ can be reset and its buffer used again. The new node
    // starts with one reference, which Adopt takes over without counting it twice.
    LogMsg out(LogMsg::patch_node(text_), LogMsg::Adopt{});
    text_ = kPatchKeyText;
    text_ += '[';
    first_ = true;
    return out;
}

// The layout is the mark, one kind letter, the timestamp, the separator, then the text.
// read_notice and notice_shown_text both rely on this order.
Stderr notice_message(const Notice& notice) {
    std::string text = notice_mark();
    text += notice.kind == Notice::Kind::System ? 'S' : 'E';
    text += notice.timestamp;
    text += kNoticeFieldEnd;
    text += notice.text;
    return Stderr{std::move(text)};
}

bool is_notice(std::string_view stderr_text) { return stderr_text.starts_with(notice_mark()); }

std::optional<Notice> read_notice(std::string_view stderr_text) {
    if (!is_notice(stderr_text)) return std::nullopt;
    std::string_view rest = stderr_text.substr(notice_mark().size());
    const std::size_t end = rest.find(kNoticeFieldEnd);
    if (rest.empty() || end == std::string_view::npos) return std::nullopt;
    Notice notice;
    notice.kind = rest.front() == 'S' ? Notice::Kind::System : Notice::Kind::Error;
    // Say rest is "E12:00", the separator, then "lost": end is 6, so the timestamp is the 5
    // characters from index 1 and the text starts at index 7.
    notice.timestamp = std::string(rest.substr(1, end - 1));
    notice.text = std::string(rest.substr(end + 1));
    return notice;
}

namespace {

// The text a notice shows: the part of its message after the mark and the fields.
std::string_view notice_shown_text(std::string_view stderr_text) {
    // The result is a view into the argument, which lets sse_data return it without a copy. The
    // search skips the mark, so callers check is_notice first; with no separator the whole text is
    // returned.
    const std::size_t end = stderr_text.find(kNoticeFieldEnd, notice_mark().size());
    return end == std::string_view::npos ? stderr_text : stderr_text.substr(end + 1);
}

// Member names and kind words must match what from_json accepts, or stored notices could not be
// read back.
Json stored_notice(const Notice& notice) {
    Json inner = Json::object();
    inner["kind"] = notice_kind_name(notice.kind);
    inner["timestamp"] = notice.timestamp;
    inner["text"] = notice.text;
    Json j = Json::object();
    j["Notice"] = std::move(inner);
    return j;
}

}  // namespace

namespace {

// Fixed frame texts, never freed.
const std::string& finished_frame() {
    static const std::string* const text = new std::string(R"({"finished":true})");
    return *text;
}

const std::string& failed_frame() {
    static const std::string* const text = new std::string(R"({"error":"serialization_failed"})");
    return *text;
}

// Compares addresses, not contents. Many nodes may point at these two strings, so a node must not
// delete them.
bool is_fixed(const std::string* t) { return t == &finished_frame() || t == &failed_frame(); }

// The text form of the text-carrying variants; never fails.
std::string text_form(const LogMsg::Variant& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Stdout>) {
                return wrap("Stdout", dump_text(v.text));
            } else if constexpr (std::is_same_v<T, Stderr>) {
                // The frame shows a notice as plain standard error: mark, kind and timestamp are
                // left out.
                if (is_notice(v.text)) return wrap("Stderr", dump_text(std::string(notice_shown_text(v.text))));
                return wrap("Stderr", dump_text(v.text));
            } else if constexpr (std::is_same_v<T, SessionId>) {
                return wrap("SessionId", dump_text(v.id));
            } else if constexpr (std::is_same_v<T, JsonPatch>) {
                // Throws when the patch holds invalid UTF-8. write_frame turns that into the
                // failure frame, while to_json_text lets it reach the caller.
                return written_patch(v.patch, true);
            } else {
                return "\"Finished\"";
            }
        },
        value);
}

// The result is either a new string that the caller owns or one of the fixed texts; check is_fixed
// before deleting it.
const std::string* write_frame(const LogMsg::Variant& value) {
    if (std::holds_alternative<Finished>(value)) return &finished_frame();
    try {
        return new std::string(text_form(value));
    } catch (const Json::exception&) {
        return &failed_frame();
    }
}

}  // namespace

// own_text needs no release here, as its bytes lie in the node's own block, which destroy gives
// back afterwards.
detail::MsgNode::~MsgNode() {
    const std::string* t = text.load(std::memory_order_acquire);
    if (t != nullptr && !is_fixed(t)) delete t;
    delete tree.load(std::memory_order_acquire);
}

LogMsg::LogMsg(Variant v)
    : node_(std::holds_alternative<Finished>(v) ? finished_node() : new Node(std::move(v), false)) {}

LogMsg::LogMsg(JsonPatch v) {
    thread_local std::string scratch;
    scratch.clear();
    try {
        scratch += kPatchKeyText;
        write_patch(scratch, v.patch);
        scratch += '}';
    } catch (const Json::exception&) {
        // Text that is not UTF-8 cannot be written: keep the tree, whose frame is the failure.
        node_ = new Node(Variant(std::in_place_index<2>, std::move(v)), false, nullptr);
        // No other thread can see the node yet, so relaxed order is enough. With the failure
        // stored now, cached_text never tries to write this patch again.
        node_->text.store(&failed_frame(), std::memory_order_relaxed);
        return;
    }
    // The tree goes before the text and the message are allocated, so that they take
    // the memory it leaves rather than new.
    { const Json gone = std::move(v.patch); }
    node_ = patch_node(scratch);
    if (scratch.capacity() > (std::size_t{1} << 20)) std::string().swap(scratch);  // keep no huge buffer
}

const JsonPatch* LogMsg::patch_if() const {
    const auto* held = std::get_if<JsonPatch>(&node_->value);
    // Null for the other forms. A patch that could not be written still has its operations in
    // value, so they are returned directly.
    if (held == nullptr || !node_->patch_as_text) return held;
    if (const JsonPatch* t = node_->tree.load(std::memory_order_acquire)) return t;
    auto* made = new JsonPatch{Json::parse(sse_data())};
    const JsonPatch* expected = nullptr;
    // Only one reader's tree is installed. The release half publishes it fully built to the
    // acquire load above; on failure, expected receives the winner's pointer.
    if (node_->tree.compare_exchange_strong(expected, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return made;
    }
    delete made;  // another reader read it meanwhile
    return expected;
}

bool LogMsg::operator==(const LogMsg& o) const {
    if (node_ == o.node_) return true;
    if (node_->value.index() != o.node_->value.index()) return false;
    // Compares without parsing, so spacing inside a value given to PatchWriter counts as a
    // difference.
    if (node_->patch_as_text && o.node_->patch_as_text) return cached_text() == o.cached_text();
    // Reached when at least one side could not be written as text; get_if supplies the operations
    // of either kind.
    if (is<JsonPatch>()) return get_if<JsonPatch>()->patch == o.get_if<JsonPatch>()->patch;
    return node_->value == o.node_->value;
}

// One block holds the node and, from sizeof(Node) on, the bytes of the text, so own_text stays
// valid exactly as long as the node. Characters need no alignment, hence no padding between the
// two.
LogMsg::Node* LogMsg::patch_node(std::string_view written) {
    // Nodes are freed as raw memory (see `destroy`), whichever way they were made.
    void* memory = ::operator new(sizeof(Node) + written.size());
    char* bytes = static_cast<char*>(memory) + sizeof(Node);
    if (!written.empty()) std::memcpy(bytes, written.data(), written.size());
    return new (memory) Node(std::string_view(bytes, written.size()));
}

// A plain delete could report sizeof(Node) as the block's size, which is wrong for a patch node
// with text behind it. So the destructor runs first and the raw memory is released separately.
void LogMsg::destroy(Node* n) noexcept {
    n->~MsgNode();
    ::operator delete(static_cast<void*>(n));
}

std::string_view LogMsg::cached_text() const {
    // A default view has a null data pointer, so this picks out the patches held as text; for them
    // the atomic pointer stays null.
    if (node_->own_text.data() != nullptr) return node_->own_text;
    if (const std::string* t = node_->text.load(std::memory_order_acquire)) return *t;
    const std::string* made = write_frame(node_->value);
    const std::string* expected = nullptr;
    if (node_->text.compare_exchange_strong(expected, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return *made;
    }
    // Another reader wrote it meanwhile; both texts are the same.
    if (!is_fixed(made)) delete made;
    // The failed exchange put the winner's pointer here; the node owns that string unless it is a
    // fixed one.
    return *expected;
}

std::size_t LogMsg::approx_bytes() const {
    return std::visit(
        [this](const auto& v) -> std::size_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Stdout> || std::is_same_v<T, Stderr>) {
                // Counts the raw bytes, so "hello" costs 19; escapes that a written frame may need
                // are not included.
                return v.text.size() + 14;
            } else if constexpr (std::is_same_v<T, JsonPatch>) {
                const std::string_view t = cached_text();
                // Failure is recognised by the address of the fixed text. Its cost equals that of
                // an empty patch: {"JsonPatch":[]} has 16 bytes, and 16 - 13 - 1 + 18 = 20.
                if (t.data() == failed_frame().data()) return 20;
                // The bare operation array, without the wrapping key and brace.
                return t.size() - kPatchKeyText.size() - 1 + 18;
            } else if constexpr (std::is_same_v<T, SessionId>) {
                return v.id.size() + 18;
            } else {
                return 16;
            }
        },
        node_->value);
}

// The numbers follow the order of alternatives in Variant. Reordering those means changing this
// switch and the in_place_index uses as well.
std::string_view LogMsg::sse_event_name() const {
    switch (node_->value.index()) {
        case 0: return "stdout";
        case 1: return "stderr";
        case 2: return "json_patch";
        case 3: return "session_id";
        default: return "finished";
    }
}

std::string_view LogMsg::sse_data() const {
    return std::visit(
        [this](const auto& v) -> std::string_view {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Stderr>) {
                if (is_notice(v.text)) return notice_shown_text(v.text);
                return v.text;
            } else if constexpr (std::is_same_v<T, Stdout>) {
                return v.text;
            } else if constexpr (std::is_same_v<T, JsonPatch>) {
                const std::string_view t = cached_text();
                if (t.data() == failed_frame().data()) return "[]";
                // Drops the key and the last brace: {"JsonPatch":[]} has 16 bytes, so 2 bytes from
                // index 13 remain, "[]". A patch that could not be written shows as that same
                // empty array.
                return t.substr(kPatchKeyText.size(), t.size() - kPatchKeyText.size() - 1);
            } else if constexpr (std::is_same_v<T, SessionId>) {
                return v.id;
            } else {
                return {};
            }
        },
        node_->value);
}

SseEvent LogMsg::to_sse_event() const { return {std::string(sse_event_name()), std::string(sse_data())}; }

std::string_view LogMsg::to_ws_message_unchecked() const { return cached_text(); }

std::string LogMsg::to_json_text() const {
    if (is<Finished>()) return "\"Finished\"";
    if (is<JsonPatch>()) {
        // A patch is written once for its cost anyway: keep and share that text.
        const std::string_view t = cached_text();
        // Repeats the failing write so that its exception reaches the caller; otherwise the
        // failure frame would be stored as if it were the patch.
        if (t.data() == failed_frame().data()) return text_form(node_->value);
        return std::string(t);
    }
    // Must come before a kept frame is reused: a notice's frame has only its shown text, and the
    // stored line would lose kind and timestamp.
    if (const auto* e = get_if<Stderr>())
        if (auto notice = read_notice(e->text)) return stored_notice(*notice).dump();
    // Text messages are written afresh rather than kept: a kept log would double in memory.
    const std::string* t = node_->text.load(std::memory_order_acquire);
    if (t == nullptr || t == &failed_frame()) return text_form(node_->value);
    return *t;
}

Json LogMsg::to_json() const {
    return std::visit(
        [this](const auto& v) -> Json {
            using T = std::decay_t<decltype(v)>;
            Json j = Json::object();
            if constexpr (std::is_same_v<T, Stdout>) {
                j["Stdout"] = v.text;
            } else if constexpr (std::is_same_v<T, Stderr>) {
                if (auto notice = read_notice(v.text)) return stored_notice(*notice);
                j["Stderr"] = v.text;
            } else if constexpr (std::is_same_v<T, JsonPatch>) {
                (void)v;  // held as text: the tree is read back
                // For a patch held as text this parses it on first use, and the parsed tree then
                // stays with the message.
                j["JsonPatch"] = get_if<JsonPatch>()->patch;
            } else if constexpr (std::is_same_v<T, SessionId>) {
                j["SessionId"] = v.id;
            } else {
                // Replaces the empty object, as the end marker is a bare string, the form
                // from_json accepts for it.
                j = "Finished";
            }
            return j;
        },
        node_->value);
}

LogMsg LogMsg::from_json(const Json& j) {
    if (j.is_string()) {
        if (j.get_ref<const std::string&>() == "Finished") return Finished{};
        throw LogMsgParseError("unknown log message variant " + j.dump());
    }
    if (!j.is_object() || j.size() != 1) throw LogMsgParseError("a log message is an object with a single key");
    const auto& key = j.begin().key();
    const auto& value = j.begin().value();
    if (key == "JsonPatch") {
        if (!value.is_array()) throw LogMsgParseError("JsonPatch expects an array of operations");
        // Only the array itself is checked, not the operations in it.
        return JsonPatch{value};
    }
    if (key == "Notice") {
        // Returns a reference into j, with no copy. A value that is not an object takes the same
        // path as a missing member and throws.
        const auto member = [&](const char* name) -> const std::string& {
            const auto it = value.is_object() ? value.find(name) : value.end();
            if (it == value.end() || !it->is_string()) throw LogMsgParseError(std::string("Notice expects a string \"") + name + "\"");
            return it->get_ref<const std::string&>();
        };
        const std::string& kind = member("kind");
        if (kind != "system" && kind != "error") throw LogMsgParseError("Notice of an unknown kind \"" + kind + "\"");
        // notice_message adds the mark of the running process, so a notice stored by an earlier
        // one is recognised again by is_notice.
        return notice_message(
            Notice{kind == "system" ? Notice::Kind::System : Notice::Kind::Error, member("timestamp"), member("text")});
    }
    // JsonPatch and Notice have returned by now, and the remaining forms hold a string. An object
    // with the key "Finished" ends in the last throw, as the end marker is accepted only as a bare
    // string.
    if (!value.is_string()) throw LogMsgParseError("log message \"" + key + "\" expects a string");
    const auto& s = value.get_ref<const std::string&>();
    if (key == "Stdout") return Stdout{s};
    if (key == "Stderr") return Stderr{s};
    if (key == "SessionId") return SessionId{s};
    throw LogMsgParseError("unknown log message variant \"" + key + "\"");
}

LogMsg LogMsg::from_json_text(std::string_view text) {
    Json j;
    try {
        j = Json::parse(text);
    } catch (const Json::parse_error& e) {
        // Gives callers one exception type for both broken JSON and a wrong shape.
        throw LogMsgParseError(e.what());
    }
    return from_json(j);
}

std::string SseEvent::to_wire() const {
    std::string out;
    out.reserve(event.size() + data.size() + 16);
    out += "event: ";
    out += event;
    out += '\n';
    if (!data.empty()) {
        std::size_t start = 0;
        // Goes one step past the last byte so that a last line without a break is written too. The
        // data "a\n" gives "data: a" and then an empty data line, from which the receiver restores
        // the trailing break.
        for (std::size_t i = 0; i <= data.size(); ++i) {
            const bool end = i == data.size();
            // A lone CR also ends a line in an event stream; sent raw, it would cut the data short
            // for the receiver.
            if (!end && data[i] != '\n' && data[i] != '\r') continue;
            out += "data: ";
            out.append(data, start, i - start);
            out += '\n';
            if (end) break;
            // A CR LF pair is one line break.
            if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    out += '\n';
    return out;
}

LogMsg LogMsgCodec::decode(const Json& j) {
    try {
        // Parse failures are passed on through json::throw_data_error with their message kept, so
        // users of the record kit need not know LogMsgParseError.
        return LogMsg::from_json(j);
    } catch (const LogMsgParseError& e) {
        json::throw_data_error(e.what());
    }
}

}  // namespace orvanta::utils::log_msg
