/*
 * Turns one line of Claude Code's stream-json output into a typed record, and records back into
 * JSON text. read_claude_json first tries PlainLineReader, which pulls the members straight from
 * the text; when that gives up, the line is parsed into a tree and the read functions that take a
 * Json do the work, with lines::Unknown for an object that fits no record. The two ways share no
 * state and must agree, so a change to a member in one belongs in the other too. The writers at
 * the end work from the records alone and put null where an optional member is unset.
 */
#include "executors/agents/claude/claude_json.hpp"

#include <array>
#include <unordered_set>

#include "executors/logs/json_fields.hpp"
#include "utils/json/reader.hpp"
#include "utils/json/writer.hpp"

namespace orvanta::executors::claude {

namespace f = logs::fields;

namespace {

using utils::json::DecodeError;

using f::or_null;

// The object of a record; fails for any other value and for an object with a member
// given twice.
const Json& record_object(const Json& v, const ReadContext& ctx, std::string_view expected) {
    // The shape is tested before the members, as only an object can have repeated ones; v is
    // handed back so that a caller can check and name it in one step.
    f::require_object(v, expected);
    ctx.check_unique(v);
    return v;
}

// The member under `key` or its one alternative spelling; both given is a repeat.
const Json* either(const Json& obj, std::string_view key, std::string_view alt) {
    const Json* a = f::member(obj, key);
    const Json* b = f::member(obj, alt);
    // Giving both spellings fails even when one of them is null: the test is on presence, and null
    // is turned into absence only afterwards. So {"is_error":null,"isError":true} is a repeat,
    // while {"isError":null} leaves the field unset.
    if (a && b) utils::json::throw_data_error("duplicate field `" + std::string(key) + "`");
    const Json* v = a ? a : b;
    return v && !v->is_null() ? v : nullptr;
}

// The reference points into the tree, so it holds only as long as obj does. A missing type and a
// type that is not a string both fail, which makes the enclosing read fail with them.
const std::string& tag_of(const Json& obj) {
    const Json* t = f::member(obj, "type");
    if (!t) f::missing("type");
    return f::as_string(*t);
}

std::optional<std::uint64_t> opt_u64(const Json& obj, std::string_view key) {
    return f::opt_integer<std::uint64_t>(obj, key);
}

ClaudeContentBlockDelta read_block_delta(const Json& v, const ReadContext& ctx) {
    const Json& o = record_object(v, ctx, "internally tagged enum ClaudeContentBlockDelta");
    const std::string& tag = tag_of(o);
    if (tag == "text_delta") return TextDelta{f::req_string(o, "text")};
    if (tag == "thinking_delta") return ThinkingDelta{f::req_string(o, "thinking")};
    // A delta of another type is accepted and its content dropped, so a new kind of delta does not
    // cost the whole line its record.
    return UnknownDelta{};
}

ClaudeMessageDelta read_message_delta(const Json& v, const ReadContext& ctx) {
    const Json& o = record_object(v, ctx, "struct ClaudeMessageDelta");
    return ClaudeMessageDelta{f::opt_string(o, "stop_reason"), f::opt_string(o, "stop_sequence")};
}

ClaudeUsage read_usage(const Json& v, const ReadContext& ctx) {
    const Json& o = record_object(v, ctx, "struct ClaudeUsage");
    ClaudeUsage u;
    u.input_tokens = opt_u64(o, "input_tokens");
    u.output_tokens = opt_u64(o, "output_tokens");
    u.cache_creation_input_tokens = opt_u64(o, "cache_creation_input_tokens");
    u.cache_read_input_tokens = opt_u64(o, "cache_read_input_tokens");
    u.service_tier = f::opt_string(o, "service_tier");
    return u;
}

// Expects a tag that is_line_tag has accepted: the last record is read without testing the tag, so
// a name added to kTags needs its own branch here or it would be read as an approval response.
ClaudeJson read_line_kind(const std::string& tag, const Json& o, const ReadContext& ctx) {
    using namespace lines;
    if (tag == "system") {
        System s;
        s.subtype = f::opt_string(o, "subtype");
        s.session_id = f::opt_string(o, "session_id");
        s.cwd = f::opt_string(o, "cwd");
        if (const Json* tools = f::optional(o, "tools")) {
            // An empty array gives an empty list, which differs from tools left unset; another
            // kind of value fails the line.
            if (!tools->is_array()) utils::json::throw_invalid_type(*tools, "a sequence");
            s.tools = tools->get<std::vector<Json>>();
        }
        s.model = f::opt_string(o, "model");
        s.api_key_source = f::opt_string(o, "apiKeySource");
        return s;
    }
    if (tag == "assistant" || tag == "user") {
        // Both kinds have the same shape, so the message is read once and the tag then picks the
        // record.
        ClaudeMessage m = read_message(f::required(o, "message"), ctx);
        auto sid = f::opt_string(o, "session_id");
        if (tag == "assistant") return Assistant{std::move(m), std::move(sid)};
        return User{std::move(m), std::move(sid)};
    }
    if (tag == "tool_use") {
        ToolUse t;
        t.tool_name = f::req_string(o, "tool_name");
        t.session_id = f::opt_string(o, "session_id");
        // The call's own members lie beside the line's, so the names listed are the ones that
        // belong to the line and not to the tool.
        t.tool_data = ClaudeToolData::read_from(o, {"type", "tool_name", "session_id"}, ctx);
        return t;
    }
    if (tag == "tool_result") {
        lines::ToolResult r;
        r.result = f::required(o, "result");
        r.is_error = f::opt_bool(o, "is_error");
        r.session_id = f::opt_string(o, "session_id");
        return r;
    }
    if (tag == "stream_event") {
        StreamEvent e;
        e.event = read_stream_event(f::required(o, "event"), ctx);
        e.session_id = f::opt_string(o, "session_id");
        e.parent_tool_use_id = f::opt_string(o, "parent_tool_use_id");
        e.uuid = f::opt_string(o, "uuid");
        return e;
    }
    if (tag == "result") {
        Result r;
        r.subtype = f::opt_string(o, "subtype");
        // These members come in snake case or camel case; either takes whichever is there, and
        // null or absence leaves the field unset.
        if (const Json* v = either(o, "is_error", "isError")) r.is_error = f::as_bool(*v);
        if (const Json* v = either(o, "duration_ms", "durationMs")) r.duration_ms = f::as_integer<std::uint64_t>(*v);
        if (const Json* v = f::optional(o, "result")) r.result = *v;
        r.error = f::opt_string(o, "error");
        if (const Json* v = either(o, "num_turns", "numTurns")) r.num_turns = f::as_integer<std::uint32_t>(*v);
        if (const Json* v = either(o, "session_id", "sessionId")) r.session_id = f::as_string(*v);
        return r;
    }
    // approval_response
    ApprovalResponse a;
    a.call_id = f::req_string(o, "call_id");
    a.tool_name = f::req_string(o, "tool_name");
    const Json& status = f::required(o, "approval_status");
    // The codec gets no ctx, so repeated members of the status are refused here, before it runs.
    ctx.check_unique(status);
    a.approval_status = utils::approvals::ApprovalStatusCodec::decode(status);
    return a;
}

bool is_line_tag(const std::string& tag) {
    // A tag outside this list makes the line Unknown before its body is read, so a new line kind
    // has to be named here as well.
    static constexpr std::array<std::string_view, 8> kTags{"system",       "assistant", "user",   "tool_use",
                                                            "tool_result", "stream_event", "result", "approval_response"};
    for (auto t : kTags)
        if (t == tag) return true;
    return false;
}

}  // namespace

// Most lines are written by the agent in one plain form: every object has its "type"
// (mostly first), no member given twice, no escapes in keys. Such a line is read straight from its
// text into the records, without a tree in memory. Anything else (a failing body,
// an unknown tag, a repeated member, text that is not JSON) makes the plain-line
// reader give up, and the line is read again through the tree, which settles every case as
// the rules say; so both ways give the same record for any line.

namespace {

using utils::json::TextReader;
using utils::json::ValueKind;

// The plain-line reader met something that only the tree reading settles.
struct NotPlain {};

// The keys of one object, to refuse a member given twice. Keys are views into the
// line; a key with escapes (decoded elsewhere) or an object with many members is
// left to the tree reading.
class SeenKeys {
public:
    // Refuses the key by throwing NotPlain in three cases: its text lies outside the line, it was
    // seen before, or the array is full. With 24 keys stored the 25th is refused even if it is
    // new, so an object with more members than that is read through the tree.
    void add(std::string_view key, std::string_view text) {
        const bool in_text = key.data() >= text.data() && key.data() + key.size() <= text.data() + text.size();
        if (!in_text || count_ == keys_.size()) throw NotPlain{};
        for (std::size_t i = 0; i < count_; ++i)
            if (keys_[i] == key) throw NotPlain{};
        keys_[count_++] = key;
    }

    /// The object's "type" was read before the members in front of it.
    bool type_read_ahead = false;

private:
    // Views without copies, so the line has to outlive this object; the search through them is
    // linear, which the small fixed size keeps short.
    std::array<std::string_view, 24> keys_;
    std::size_t count_ = 0;
};

// Other does not mean the same to each reader: a line or content item of that kind goes to the
// tree reading, while an event of that kind is accepted as events::Unknown.
enum class LineTag { System, Assistant, User, ToolUse, ToolResult, StreamEvent, Result, Other };
enum class ItemTag { Text, Thinking, ToolUse, ToolResult, Other };
enum class EventTag { MessageStart, BlockStart, BlockDelta, BlockStop, MessageDelta, MessageStop, Other };

// A tag left out here still gets its record, because the line then goes to the tree reading.
LineTag line_tag(std::string_view t) {
    if (t == "stream_event") return LineTag::StreamEvent;
    if (t == "assistant") return LineTag::Assistant;
    if (t == "user") return LineTag::User;
    if (t == "system") return LineTag::System;
    if (t == "result") return LineTag::Result;
    if (t == "tool_use") return LineTag::ToolUse;
    if (t == "tool_result") return LineTag::ToolResult;
    return LineTag::Other;  // approval_response lines are rare: the tree reading takes them
}

ItemTag item_tag(std::string_view t) {
    if (t == "text") return ItemTag::Text;
    if (t == "thinking") return ItemTag::Thinking;
    if (t == "tool_use") return ItemTag::ToolUse;
    if (t == "tool_result") return ItemTag::ToolResult;
    return ItemTag::Other;
}

// An event tag added to read_stream_event has to be added here too: an unlisted one does not fall
// back to the tree but becomes events::Unknown at once.
EventTag event_tag(std::string_view t) {
    if (t == "content_block_delta") return EventTag::BlockDelta;
    if (t == "content_block_start") return EventTag::BlockStart;
    if (t == "content_block_stop") return EventTag::BlockStop;
    if (t == "message_start") return EventTag::MessageStart;
    if (t == "message_delta") return EventTag::MessageDelta;
    if (t == "message_stop") return EventTag::MessageStop;
    return EventTag::Other;
}

// Appends the members of an object being built, refusing a key given twice (as the
// tree reading does not: it keeps the last value).
class MemberList {
public:
    // The cast relies on the library's ordered object being a vector of pairs underneath.
    // Appending to it directly skips the search that operator[] would make, which is why add does
    // its own test for repeats; members must be added through this helper alone while it is in
    // use.
    explicit MemberList(Json& object)
        : list_(static_cast<std::vector<std::pair<const std::string, Json>>&>(object.get_ref<Json::object_t&>())) {}

    /// The new member's value, valid until the next add.
    Json& add(std::string_view key) {
        // Up to 15 stored members a plain scan is used. The call that finds 16 fills big_ with
        // those names and tests the 17th against it; from then on each name goes into both the
        // list and the set, so long objects avoid a scan per member.
        constexpr std::size_t kLinear = 16;
        bool repeated = false;
        if (list_.size() < kLinear) {
            for (const auto& m : list_) repeated = repeated || m.first == key;
        } else {
            if (big_.empty())
                for (const auto& m : list_) big_.insert(m.first);
            repeated = !big_.insert(std::string(key)).second;
        }
        if (repeated) throw NotPlain{};
        // Appending may move the vector's elements, which ends the references given out by earlier
        // calls.
        list_.emplace_back(std::string(key), Json());
        return list_.back().second;
    }

private:
    std::vector<std::pair<const std::string, Json>>& list_;
    std::unordered_set<std::string> big_;
};

class PlainLineReader {
public:
    explicit PlainLineReader(std::string_view text) : text_(text), r_(text) {}

    ClaudeJson line() {
        if (r_.kind() != ValueKind::Object) throw NotPlain{};
        SeenKeys keys;
        // The tag is turned into an enum at once, so nothing depends on how long its view stays
        // valid while the body is read.
        const LineTag tag = line_tag(first_tag(keys));
        ClaudeJson out = line_body(tag, keys);
        // The record is handed out only after the reader has also finished with the end of the
        // line.
        r_.finish();
        return out;
    }

private:
    // Opens an object and reads the text of its "type" member. When "type" is not the
    // first member (Claude Code writes tool results with their "tool_use_id" first),
    // the members before it are looked over and read again by `members`, which then
    // passes over "type".
    std::string_view first_tag(SeenKeys& keys) {
        r_.begin_object();
        // A copy of the reader, placed just inside the brace, is the mark to rewind to. For
        // {"tool_use_id":"t1","type":"tool_result"} the loop skips "t1", finds the tag, and then
        // goes back here so that members reads tool_use_id with the tag already known.
        const TextReader start = r_;
        std::string_view key;
        // An object without a type, empty or not, is left to the tree reading.
        if (!r_.next_key(key)) throw NotPlain{};
        if (key == "type") {
            // Recorded here because members starts after it and would not otherwise notice a
            // second type.
            keys.add(key, text_);
            r_.enter_value();
            return r_.read_string_view();
        }
        for (;;) {
            r_.enter_value();
            skip();
            if (!r_.next_key(key)) throw NotPlain{};
            if (key == "type") break;
        }
        r_.enter_value();
        const std::string_view tag = r_.read_string_view();
        // A tag with escapes is decoded outside the line, and such a view is not relied on across
        // the rewind.
        if (tag.data() < text_.data() || tag.data() + tag.size() > text_.data() + text_.size()) throw NotPlain{};
        r_ = start;
        // The key is not added to keys here, since members meets it again and adds it then; adding
        // it in both places would make each such object look like it had a repeat.
        keys.type_read_ahead = true;
        return tag;
    }

    // Calls `on(key)` with the reader before each further member's value; `on` reads
    // the value and returns true, or returns false to have it skipped.
    template <class On>
    void members(SeenKeys& keys, On&& on) {
        std::string_view key;
        while (r_.next_key(key)) {
            // The key is recorded before the read-ahead test, so a second type is refused even
            // though the first one is passed over.
            keys.add(key, text_);
            r_.enter_value();
            if (keys.type_read_ahead && key == "type") {
                keys.type_read_ahead = false;
                skip();
                continue;
            }
            // When `on` returns false it must have left the value unread, as skip reads exactly
            // one value; taking part of it first would put the reader out of step.
            if (!on(key)) skip();
        }
        r_.end_object();
    }

    // Skips a value, checking it as strictly as the tree reading would (escapes,
    // surrogates, UTF-8): a line that one way rejects is never read by the other.
    void skip() {
        // Containers recurse, so the stack used grows with the nesting. Each branch consumes
        // exactly one value, which members and first_tag count on.
        switch (r_.kind()) {
        case ValueKind::Null: r_.read_null(); return;
        case ValueKind::Bool: r_.read_bool(); return;
        case ValueKind::Number: r_.read_number("a number"); return;
        case ValueKind::String: r_.read_string_view(); return;
        case ValueKind::Array:
            r_.begin_array();
            while (r_.next_element()) skip();
            r_.end_array();
            return;
        case ValueKind::Object: {
            r_.begin_object();
            std::string_view key;
            while (r_.next_key(key)) {
                r_.enter_value();
                skip();
            }
            r_.end_object();
            return;
        }
        }
    }

    // A free-form value, built as the tree reading builds it. A member given twice
    // and a zero written as a fraction (the tree keeps "-0" as an integer) are left to
    // the tree reading.
    Json free_value() {
        switch (r_.kind()) {
        case ValueKind::Null: r_.read_null(); return Json(nullptr);
        case ValueKind::Bool: return Json(r_.read_bool());
        case ValueKind::Number: {
            const utils::json::Number n = r_.read_number("a number");
            // A whole number keeps an integer type: 9007199254740993 stays exact, where a double
            // would make it 9007199254740992.
            if (n.type == utils::json::Number::U64) return Json(n.u);
            if (n.type == utils::json::Number::I64) return Json(n.i);
            if (n.f == 0) throw NotPlain{};
            return Json(n.f);
        }
        case ValueKind::String: return Json(r_.read_string());
        case ValueKind::Array: {
            Json out = Json::array();
            auto& items = out.get_ref<Json::array_t&>();
            r_.begin_array();
            while (r_.next_element()) items.push_back(free_value());
            r_.end_array();
            return out;
        }
        case ValueKind::Object: break;
        }
        Json out = Json::object();
        MemberList list(out);
        r_.begin_object();
        std::string_view key;
        while (r_.next_key(key)) {
            // The name is copied into the list before the value is read, so the key's view is no
            // longer needed when the reader moves on. The reference stays valid meanwhile because
            // nested objects fill lists of their own.
            Json& value = list.add(key);
            r_.enter_value();
            value = free_value();
        }
        r_.end_object();
        return out;
    }

    // Null and absent come out the same, since a member that is absent never gets here and leaves
    // its field unset.
    std::optional<std::string> opt_string() {
        if (r_.is_null()) {
            r_.read_null();
            return std::nullopt;
        }
        return r_.read_string();
    }
    std::optional<bool> opt_bool() {
        if (r_.is_null()) {
            r_.read_null();
            return std::nullopt;
        }
        return r_.read_bool();
    }
    template <class I>
    std::optional<I> opt_integer() {
        if (r_.is_null()) {
            r_.read_null();
            return std::nullopt;
        }
        return r_.read_integer<I>();
    }
    // A missing member is not an error at this level: NotPlain hands the line to the tree reading,
    // which settles what it becomes.
    static void require(bool present) {
        if (!present) throw NotPlain{};
    }

    // Each case gives members a callback that takes the members it knows; the ones it turns down
    // are skipped but still checked. Presence flags are tested only after the whole object is
    // read, because members may come in any order.
    ClaudeJson line_body(LineTag tag, SeenKeys& keys) {
        using namespace lines;
        switch (tag) {
        case LineTag::System: {
            System s;
            members(keys, [&](std::string_view k) {
                if (k == "subtype") s.subtype = opt_string();
                else if (k == "session_id") s.session_id = opt_string();
                else if (k == "cwd") s.cwd = opt_string();
                else if (k == "model") s.model = opt_string();
                else if (k == "apiKeySource") s.api_key_source = opt_string();
                else if (k == "tools") {
                    // Null is read off and tools stays unset, the same outcome as for a line
                    // without the member.
                    if (r_.is_null()) {
                        r_.read_null();
                        return true;
                    }
                    std::vector<Json> tools;
                    r_.begin_array();
                    while (r_.next_element()) tools.push_back(free_value());
                    r_.end_array();
                    s.tools = std::move(tools);
                } else {
                    return false;
                }
                return true;
            });
            return s;
        }
        case LineTag::Assistant:
        case LineTag::User: {
            ClaudeMessage m;
            std::optional<std::string> sid;
            bool has_message = false;
            members(keys, [&](std::string_view k) {
                if (k == "message") {
                    m = message();
                    has_message = true;
                } else if (k == "session_id") {
                    sid = opt_string();
                } else {
                    return false;
                }
                return true;
            });
            require(has_message);
            if (tag == LineTag::Assistant) return Assistant{std::move(m), std::move(sid)};
            return User{std::move(m), std::move(sid)};
        }
        case LineTag::ToolUse: {
            ToolUse t;
            bool has_name = false;
            // Gathers the members that are not the line's own, matching the names read_line_kind
            // leaves out. The type needs no branch in the callback because first_tag and members
            // deal with it, so it never reaches this object.
            Json call = Json::object();
            MemberList list(call);
            members(keys, [&](std::string_view k) {
                if (k == "tool_name") {
                    t.tool_name = r_.read_string();
                    has_name = true;
                } else if (k == "session_id") {
                    t.session_id = opt_string();
                } else {
                    // The right side of the assignment is evaluated first, so the value is read
                    // before add runs; k is still good then because SeenKeys lets only views into
                    // the line through.
                    list.add(k) = free_value();
                }
                return true;
            });
            require(has_name);
            t.tool_data = ClaudeToolData::read(call);
            return t;
        }
        case LineTag::ToolResult: {
            lines::ToolResult r;
            bool has_result = false;
            members(keys, [&](std::string_view k) {
                if (k == "result") {
                    r.result = free_value();
                    has_result = true;
                } else if (k == "is_error") {
                    r.is_error = opt_bool();
                } else if (k == "session_id") {
                    r.session_id = opt_string();
                } else {
                    return false;
                }
                return true;
            });
            require(has_result);
            return r;
        }
        case LineTag::StreamEvent: {
            StreamEvent e;
            bool has_event = false;
            members(keys, [&](std::string_view k) {
                if (k == "event") {
                    e.event = stream_event();
                    has_event = true;
                } else if (k == "session_id") {
                    e.session_id = opt_string();
                } else if (k == "parent_tool_use_id") {
                    e.parent_tool_use_id = opt_string();
                } else if (k == "uuid") {
                    e.uuid = opt_string();
                } else {
                    return false;
                }
                return true;
            });
            require(has_event);
            return e;
        }
        case LineTag::Result: {
            Result r;
            // Each member has two spellings; both given is a repeat.
            bool is_error = false, duration = false, turns = false, session = false;
            // SeenKeys takes is_error and isError for different keys, so one flag per field is
            // what refuses the pair. It is set before the value is read, so a null counts as given
            // too, as it does in either.
            auto once = [](bool& seen) {
                if (seen) throw NotPlain{};
                seen = true;
            };
            members(keys, [&](std::string_view k) {
                if (k == "subtype") {
                    r.subtype = opt_string();
                } else if (k == "is_error" || k == "isError") {
                    once(is_error);
                    r.is_error = opt_bool();
                } else if (k == "duration_ms" || k == "durationMs") {
                    once(duration);
                    r.duration_ms = opt_integer<std::uint64_t>();
                } else if (k == "result") {
                    Json v = free_value();
                    // A null result is dropped so that the field stays unset, rather than holding
                    // a null value.
                    if (!v.is_null()) r.result = std::move(v);
                } else if (k == "error") {
                    r.error = opt_string();
                } else if (k == "num_turns" || k == "numTurns") {
                    once(turns);
                    r.num_turns = opt_integer<std::uint32_t>();
                } else if (k == "session_id" || k == "sessionId") {
                    once(session);
                    r.session_id = opt_string();
                } else {
                    return false;
                }
                return true;
            });
            return r;
        }
        case LineTag::Other: break;
        }
        throw NotPlain{};
    }

    ClaudeMessage message() {
        ClaudeMessage m;
        bool has_role = false, has_content = false;
        SeenKeys keys;
        // A message is opened with begin_object and not first_tag: its type is an ordinary
        // optional member and does not choose how the rest is read.
        r_.begin_object();
        members(keys, [&](std::string_view k) {
            if (k == "id") {
                m.id = opt_string();
            } else if (k == "type") {
                m.type = opt_string();
            } else if (k == "role") {
                m.role = r_.read_string();
                has_role = true;
            } else if (k == "model") {
                m.model = opt_string();
            } else if (k == "content") {
                r_.begin_array();
                while (r_.next_element()) m.content.push_back(content_item());
                r_.end_array();
                has_content = true;
            } else if (k == "stop_reason") {
                m.stop_reason = opt_string();
            } else {
                return false;
            }
            return true;
        });
        require(has_role && has_content);
        return m;
    }

    ClaudeContentItem content_item() {
        SeenKeys keys;
        switch (item_tag(first_tag(keys))) {
        case ItemTag::Text: {
            TextItem t;
            bool has_text = false;
            members(keys, [&](std::string_view k) {
                if (k != "text") return false;
                t.text = r_.read_string();
                has_text = true;
                return true;
            });
            require(has_text);
            return t;
        }
        case ItemTag::Thinking: {
            ThinkingItem t;
            bool has_thinking = false;
            members(keys, [&](std::string_view k) {
                if (k != "thinking") return false;
                t.thinking = r_.read_string();
                has_thinking = true;
                return true;
            });
            require(has_thinking);
            return t;
        }
        case ItemTag::ToolUse: {
            ToolUseItem t;
            bool has_id = false;
            // Only id and type are kept apart; the rest of the item goes to ClaudeToolData::read
            // as one object, as read_content_item does with the same two names.
            Json call = Json::object();
            MemberList list(call);
            members(keys, [&](std::string_view k) {
                if (k == "id") {
                    t.id = r_.read_string();
                    has_id = true;
                } else {
                    list.add(k) = free_value();
                }
                return true;
            });
            require(has_id);
            t.tool = ClaudeToolData::read(call);
            return t;
        }
        case ItemTag::ToolResult: {
            ToolResultItem t;
            bool has_id = false, has_content = false;
            members(keys, [&](std::string_view k) {
                if (k == "tool_use_id") {
                    t.tool_use_id = r_.read_string();
                    has_id = true;
                } else if (k == "content") {
                    // The content is kept as it came, whatever kind of value it is;
                    // read_tool_result_text_items is the function that looks for texts in such a
                    // value.
                    t.content = free_value();
                    has_content = true;
                } else if (k == "is_error") {
                    t.is_error = opt_bool();
                } else {
                    return false;
                }
                return true;
            });
            require(has_id && has_content);
            return t;
        }
        case ItemTag::Other: break;
        }
        // An item of unknown type goes to the tree reading, where read_content_item fails it.
        throw NotPlain{};
    }

    ClaudeStreamEvent stream_event() {
        SeenKeys keys;
        const EventTag tag = event_tag(first_tag(keys));
        std::optional<std::uint64_t> index;
        // Shared by the three block events. It reads the value only when it returns true, which
        // keeps to what members expects of a callback.
        auto read_index = [&](std::string_view k) {
            if (k != "index") return false;
            index = r_.read_integer<std::uint64_t>();
            return true;
        };
        switch (tag) {
        case EventTag::MessageStart: {
            std::optional<ClaudeMessage> m;
            members(keys, [&](std::string_view k) {
                if (k != "message") return false;
                m = message();
                return true;
            });
            require(m.has_value());
            return events::MessageStart{std::move(*m)};
        }
        case EventTag::BlockStart: {
            std::optional<ClaudeContentItem> block;
            members(keys, [&](std::string_view k) {
                if (read_index(k)) return true;
                if (k != "content_block") return false;
                block = content_item();
                return true;
            });
            // Index 0 passes this test, because an optional is tested for being set and not for
            // its value.
            require(index && block);
            return events::ContentBlockStart{*index, std::move(*block)};
        }
        case EventTag::BlockDelta: {
            std::optional<ClaudeContentBlockDelta> delta;
            members(keys, [&](std::string_view k) {
                if (read_index(k)) return true;
                if (k != "delta") return false;
                delta = block_delta();
                return true;
            });
            require(index && delta);
            return events::ContentBlockDelta{*index, std::move(*delta)};
        }
        case EventTag::BlockStop:
            members(keys, read_index);
            require(index.has_value());
            return events::ContentBlockStop{*index};
        case EventTag::MessageDelta: {
            events::MessageDelta e;
            members(keys, [&](std::string_view k) {
                if (k == "delta") {
                    // Null is consumed here because message_delta would expect an object; the
                    // field then stays unset.
                    if (r_.is_null()) r_.read_null();
                    else e.delta = message_delta();
                } else if (k == "usage") {
                    if (r_.is_null()) r_.read_null();
                    else e.usage = usage();
                } else {
                    return false;
                }
                return true;
            });
            return e;
        }
        case EventTag::MessageStop:
            // The rest of the object is still read to its end, which checks its values and leaves
            // the reader where the enclosing object goes on.
            members(keys, [](std::string_view) { return false; });
            return events::MessageStop{};
        case EventTag::Other: break;
        }
        // There is no fallback here: an unknown event is a valid record, and the outer line keeps
        // its session id and uuid around it.
        members(keys, [](std::string_view) { return false; });
        return events::Unknown{};
    }

    ClaudeContentBlockDelta block_delta() {
        SeenKeys keys;
        const std::string_view tag = first_tag(keys);
        if (tag == "text_delta" || tag == "thinking_delta") {
            // Settled before members runs, so that the tag's view is not needed during further
            // reading.
            const bool text = tag == "text_delta";
            std::optional<std::string> piece;
            members(keys, [&](std::string_view k) {
                if (k != (text ? "text" : "thinking")) return false;
                piece = r_.read_string();
                return true;
            });
            require(piece.has_value());
            if (text) return TextDelta{std::move(*piece)};
            return ThinkingDelta{std::move(*piece)};
        }
        members(keys, [](std::string_view) { return false; });
        return UnknownDelta{};
    }

    ClaudeMessageDelta message_delta() {
        ClaudeMessageDelta d;
        SeenKeys keys;
        // There is no type to read first, so the object is opened directly; no member is required,
        // and a missing one just leaves its field unset.
        r_.begin_object();
        members(keys, [&](std::string_view k) {
            if (k == "stop_reason") d.stop_reason = opt_string();
            else if (k == "stop_sequence") d.stop_sequence = opt_string();
            else return false;
            return true;
        });
        return d;
    }

    ClaudeUsage usage() {
        ClaudeUsage u;
        SeenKeys keys;
        r_.begin_object();
        members(keys, [&](std::string_view k) {
            if (k == "input_tokens") u.input_tokens = opt_integer<std::uint64_t>();
            else if (k == "output_tokens") u.output_tokens = opt_integer<std::uint64_t>();
            else if (k == "cache_creation_input_tokens") u.cache_creation_input_tokens = opt_integer<std::uint64_t>();
            else if (k == "cache_read_input_tokens") u.cache_read_input_tokens = opt_integer<std::uint64_t>();
            else if (k == "service_tier") u.service_tier = opt_string();
            else return false;
            return true;
        });
        return u;
    }

    // The line being read; it is not owned and has to outlive the reader.
    std::string_view text_;
    TextReader r_;
};

// Giving up is not an error for the caller: the three kinds of exception caught all become an
// empty result, at which read_claude_json starts over with the tree. Whatever was built before the
// throw is dropped with the reader.
std::optional<ClaudeJson> read_plain_line(std::string_view line) {
    try {
        return PlainLineReader(line).line();
    } catch (const NotPlain&) {
    } catch (const DecodeError&) {
    } catch (const Json::exception&) {
    }
    return std::nullopt;
}

}  // namespace

// Readers

ClaudeContentItem read_content_item(const Json& v, const ReadContext& ctx) {
    const Json& o = record_object(v, ctx, "internally tagged enum ClaudeContentItem");
    const std::string& tag = tag_of(o);
    if (tag == "text") return TextItem{f::req_string(o, "text")};
    if (tag == "thinking") return ThinkingItem{f::req_string(o, "thinking")};
    if (tag == "tool_use") {
        ToolUseItem t;
        t.id = f::req_string(o, "id");
        t.tool = ClaudeToolData::read_from(o, {"type", "id"}, ctx);
        return t;
    }
    if (tag == "tool_result") {
        ToolResultItem r;
        r.tool_use_id = f::req_string(o, "tool_use_id");
        r.content = f::required(o, "content");
        r.is_error = f::opt_bool(o, "is_error");
        return r;
    }
    // Unlike an unknown delta or event, an unknown item has no record to stand in for it, so it
    // fails the message and, through read_claude_json, turns the whole line into lines::Unknown.
    utils::json::throw_data_error("unknown content block type `" + tag + "`");
}

ClaudeMessage read_message(const Json& v, const ReadContext& ctx) {
    const Json& o = record_object(v, ctx, "struct ClaudeMessage");
    ClaudeMessage m;
    m.id = f::opt_string(o, "id");
    m.type = f::opt_string(o, "type");
    m.role = f::req_string(o, "role");
    m.model = f::opt_string(o, "model");
    const Json& content = f::required(o, "content");
    // Content given as a bare string is refused here, as only a list of items is accepted.
    if (!content.is_array()) utils::json::throw_invalid_type(content, "a sequence");
    m.content.reserve(content.size());
    for (const auto& item : content) m.content.push_back(read_content_item(item, ctx));
    m.stop_reason = f::opt_string(o, "stop_reason");
    return m;
}

ClaudeStreamEvent read_stream_event(const Json& v, const ReadContext& ctx) {
    const Json& o = record_object(v, ctx, "internally tagged enum ClaudeStreamEvent");
    const std::string& tag = tag_of(o);
    if (tag == "message_start") return events::MessageStart{read_message(f::required(o, "message"), ctx)};
    if (tag == "content_block_start") {
        events::ContentBlockStart e;
        e.index = f::as_integer<std::uint64_t>(f::required(o, "index"));
        e.content_block = read_content_item(f::required(o, "content_block"), ctx);
        return e;
    }
    if (tag == "content_block_delta") {
        events::ContentBlockDelta e;
        e.index = f::as_integer<std::uint64_t>(f::required(o, "index"));
        e.delta = read_block_delta(f::required(o, "delta"), ctx);
        return e;
    }
    if (tag == "content_block_stop") return events::ContentBlockStop{f::as_integer<std::uint64_t>(f::required(o, "index"))};
    if (tag == "message_delta") {
        events::MessageDelta e;
        if (const Json* d = f::optional(o, "delta")) e.delta = read_message_delta(*d, ctx);
        if (const Json* u = f::optional(o, "usage")) e.usage = read_usage(*u, ctx);
        return e;
    }
    if (tag == "message_stop") return events::MessageStop{};
    // An unlisted event type succeeds, so the line stays a StreamEvent with an Unknown event
    // inside.
    return events::Unknown{};
}

// Gives the texts only when each entry has one; a single odd entry empties the whole result.
// [{"text":"a"},{"text":"b"}] gives a and b, [{"text":"a"},{"type":"image"}] gives nothing, and []
// gives an empty list, which is not the same as nothing. An entry's type is not looked at.
std::optional<std::vector<std::string>> read_tool_result_text_items(const Json& content) {
    if (!content.is_array()) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(content.size());
    for (const auto& e : content) {
        if (!e.is_object()) return std::nullopt;
        const Json* t = f::member(e, "text");
        if (!t || !t->is_string()) return std::nullopt;
        texts.push_back(t->get<std::string>());
    }
    return texts;
}

ClaudeJson read_claude_json(const ParsedJson& parsed) {
    const Json& o = parsed.value;
    // This throw lies outside the try, so a value that is not an object reaches the caller as an
    // error and is not turned into Unknown.
    if (!o.is_object()) utils::json::throw_data_error(std::string(kNotAClaudeJsonObject));
    const ReadContext ctx{&parsed};
    // A missing, non-string or unknown tag and a body that fails to decode end at the same place:
    // Unknown with the whole object, so its content is kept. For {"type":"user"} the missing
    // message makes read_line_kind throw, and the object comes back as it was.
    try {
        ctx.check_unique(o);
        const Json* tag = f::member(o, "type");
        if (tag && tag->is_string() && is_line_tag(tag->get_ref<const std::string&>()))
            return read_line_kind(tag->get_ref<const std::string&>(), o, ctx);
    } catch (const DecodeError&) {
    } catch (const Json::exception&) {
    }
    return lines::Unknown{o};
}

ClaudeJson read_claude_json(std::string_view line) {
    // The length is checked before either reading starts; a line of exactly kMaxLineBytes is still
    // accepted.
    if (line.size() > kMaxLineBytes) throw JsonSyntaxError(line_too_long_message(line.size()));
    if (auto record = read_plain_line(line)) return std::move(*record);
    // A parse error from here goes to the caller, as only failures after parsing become Unknown.
    return read_claude_json(parse_json_line(line));
}

// Writers

Json tool_use_item_to_json(const ToolUseItem& item) {
    // Members are written in the order they are assigned, since the object keeps insertion order;
    // moving an assignment changes the text.
    Json j = f::object();
    j["type"] = "tool_use";
    j["id"] = item.id;
    // The tool writes its members straight into j, next to type and id, which mirrors how they
    // were read.
    item.tool.write_into(j);
    return j;
}

Json content_item_to_json(const ClaudeContentItem& item) {
    // Handled before the visit, so the visitor has no branch for ToolUseItem; a new item kind
    // needs a branch there, or it would be written as an empty object.
    if (const auto* tool_use = std::get_if<ToolUseItem>(&item)) return tool_use_item_to_json(*tool_use);
    Json j = f::object();
    std::visit(
        [&j](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, TextItem>) {
                j["type"] = "text";
                j["text"] = c.text;
            } else if constexpr (std::is_same_v<T, ThinkingItem>) {
                j["type"] = "thinking";
                j["thinking"] = c.thinking;
            } else if constexpr (std::is_same_v<T, ToolResultItem>) {
                j["type"] = "tool_result";
                j["tool_use_id"] = c.tool_use_id;
                j["content"] = c.content;
                // An unset optional is written as null and not left out, so the text can have
                // members that the line read did not. Reading it again gives the same field, as
                // null counts as unset.
                j["is_error"] = or_null(c.is_error);
            }
        },
        item);
    return j;
}

Json message_to_json(const ClaudeMessage& m) {
    Json j = f::object();
    j["id"] = or_null(m.id);
    j["type"] = or_null(m.type);
    j["role"] = m.role;
    j["model"] = or_null(m.model);
    Json content = Json::array();
    for (const auto& c : m.content) content.push_back(content_item_to_json(c));
    j["content"] = std::move(content);
    j["stop_reason"] = or_null(m.stop_reason);
    return j;
}

Json block_delta_to_json(const ClaudeContentBlockDelta& d) {
    Json j = f::object();
    if (const auto* t = std::get_if<TextDelta>(&d)) {
        j["type"] = "text_delta";
        j["text"] = t->text;
    } else if (const auto* k = std::get_if<ThinkingDelta>(&d)) {
        j["type"] = "thinking_delta";
        j["thinking"] = k->thinking;
    } else {
        // The type and members of an unknown delta were not kept, so this fixed word is all that
        // can be written; read again, it gives UnknownDelta once more.
        j["type"] = "Unknown";
    }
    return j;
}

Json message_delta_to_json(const ClaudeMessageDelta& d) {
    Json j = f::object();
    j["stop_reason"] = or_null(d.stop_reason);
    j["stop_sequence"] = or_null(d.stop_sequence);
    return j;
}

Json usage_to_json(const ClaudeUsage& u) {
    Json j = f::object();
    j["input_tokens"] = or_null(u.input_tokens);
    j["output_tokens"] = or_null(u.output_tokens);
    j["cache_creation_input_tokens"] = or_null(u.cache_creation_input_tokens);
    j["cache_read_input_tokens"] = or_null(u.cache_read_input_tokens);
    j["service_tier"] = or_null(u.service_tier);
    return j;
}

Json stream_event_to_json(const ClaudeStreamEvent& e) {
    Json j = f::object();
    std::visit(
        [&j](const auto& ev) {
            using T = std::decay_t<decltype(ev)>;
            if constexpr (std::is_same_v<T, events::MessageStart>) {
                j["type"] = "message_start";
                j["message"] = message_to_json(ev.message);
            } else if constexpr (std::is_same_v<T, events::ContentBlockStart>) {
                j["type"] = "content_block_start";
                j["index"] = ev.index;
                j["content_block"] = content_item_to_json(ev.content_block);
            } else if constexpr (std::is_same_v<T, events::ContentBlockDelta>) {
                j["type"] = "content_block_delta";
                j["index"] = ev.index;
                j["delta"] = block_delta_to_json(ev.delta);
            } else if constexpr (std::is_same_v<T, events::ContentBlockStop>) {
                j["type"] = "content_block_stop";
                j["index"] = ev.index;
            } else if constexpr (std::is_same_v<T, events::MessageDelta>) {
                j["type"] = "message_delta";
                j["delta"] = ev.delta ? message_delta_to_json(*ev.delta) : Json(nullptr);
                j["usage"] = ev.usage ? usage_to_json(*ev.usage) : Json(nullptr);
            } else if constexpr (std::is_same_v<T, events::MessageStop>) {
                j["type"] = "message_stop";
            } else {
                j["type"] = "Unknown";
            }
        },
        e);
    return j;
}

Json claude_json_to_json(const ClaudeJson& line) {
    using namespace lines;
    Json j = f::object();
    std::visit(
        [&j](const auto& l) {
            using T = std::decay_t<decltype(l)>;
            if constexpr (std::is_same_v<T, System>) {
                j["type"] = "system";
                j["subtype"] = or_null(l.subtype);
                j["session_id"] = or_null(l.session_id);
                j["cwd"] = or_null(l.cwd);
                j["tools"] = l.tools ? Json(*l.tools) : Json(nullptr);
                j["model"] = or_null(l.model);
                // This key alone among the system line's members is camel case, matching the name
                // the readers look for.
                j["apiKeySource"] = or_null(l.api_key_source);
            } else if constexpr (std::is_same_v<T, Assistant> || std::is_same_v<T, User>) {
                // One branch serves both, as their records have the same fields.
                j["type"] = std::is_same_v<T, Assistant> ? "assistant" : "user";
                j["message"] = message_to_json(l.message);
                j["session_id"] = or_null(l.session_id);
            } else if constexpr (std::is_same_v<T, lines::ToolUse>) {
                j["type"] = "tool_use";
                j["tool_name"] = l.tool_name;
                // The call's members go in beside the line's own, the mirror of the names left out
                // when reading.
                l.tool_data.write_into(j);
                j["session_id"] = or_null(l.session_id);
            } else if constexpr (std::is_same_v<T, lines::ToolResult>) {
                j["type"] = "tool_result";
                j["result"] = l.result;
                j["is_error"] = or_null(l.is_error);
                j["session_id"] = or_null(l.session_id);
            } else if constexpr (std::is_same_v<T, StreamEvent>) {
                j["type"] = "stream_event";
                j["event"] = stream_event_to_json(l.event);
                j["session_id"] = or_null(l.session_id);
                j["parent_tool_use_id"] = or_null(l.parent_tool_use_id);
                j["uuid"] = or_null(l.uuid);
            } else if constexpr (std::is_same_v<T, Result>) {
                j["type"] = "result";
                j["subtype"] = or_null(l.subtype);
                // Written in snake case whichever spelling was read, so isError comes back as
                // is_error.
                j["is_error"] = or_null(l.is_error);
                j["duration_ms"] = or_null(l.duration_ms);
                j["result"] = l.result ? *l.result : Json(nullptr);
                j["error"] = or_null(l.error);
                j["num_turns"] = or_null(l.num_turns);
                j["session_id"] = or_null(l.session_id);
            } else if constexpr (std::is_same_v<T, ApprovalResponse>) {
                j["type"] = "approval_response";
                j["call_id"] = l.call_id;
                j["tool_name"] = l.tool_name;
                j["approval_status"] = utils::approvals::ApprovalStatusCodec::encode(l.approval_status);
            } else {
                // Unknown holds the whole object, type included, so it replaces j and goes out
                // with the members it was read with.
                j = l.members;
            }
        },
        line);
    return j;
}

std::string claude_json_to_text(const ClaudeJson& line) { return utils::json::to_compact(claude_json_to_json(line)); }

// The view points into the record and ends with it. System and stream event records have a session
// id too but give nothing here, the same as a record whose id is unset.
std::optional<std::string_view> session_id_of(const ClaudeJson& line) {
    auto sid = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
        if (s) return std::string_view(*s);
        return std::nullopt;
    };
    if (const auto* a = std::get_if<lines::Assistant>(&line)) return sid(a->session_id);
    if (const auto* u = std::get_if<lines::User>(&line)) return sid(u->session_id);
    if (const auto* t = std::get_if<lines::ToolUse>(&line)) return sid(t->session_id);
    if (const auto* r = std::get_if<lines::ToolResult>(&line)) return sid(r->session_id);
    if (const auto* r = std::get_if<lines::Result>(&line)) return sid(r->session_id);
    return std::nullopt;
}

}  // namespace orvanta::executors::claude
