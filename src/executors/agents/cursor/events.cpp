/*
 * Reads Cursor's output lines into typed events, and the raw results of tool calls into shell
 * outcomes or text. A line is parsed as JSON, sorted by its "type" and read strictly: a known
 * event with a member of the wrong type is dropped. Tool calls are more lenient, since one that
 * does not fit its kind is kept whole as an unknown call. Results stay raw JSON in the event until
 * shell_outcome or mcp_markdown is asked to interpret them.
 */
#include "executors/agents/cursor/events.hpp"

#include <limits>
#include <stdexcept>

#include "executors/json_line.hpp"

namespace orvanta::executors::cursor {

namespace {

// Thrown by the readers below to give up on the value being read. It stays inside this file:
// parse_cursor_line, read_shell_outcome and read_tool_call catch it and turn it into an empty
// result or an unknown call.
struct NotARecord : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Treats an explicit null like a missing member, so the readers need only one test. The pointer
// refers into `object` and must not outlive it.
const Json* member(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Missing and wrong are kept apart: "cwd": null gives nothing and the event survives, while "cwd":
// 5 throws and costs the whole event. opt_bool and opt_unsigned follow the same rule.
std::optional<std::string> opt_string(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) throw NotARecord(key);
    return v->get<std::string>();
}

std::optional<bool> opt_bool(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) throw NotARecord(key);
    return v->get<bool>();
}

std::optional<std::uint64_t> opt_unsigned(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // A non-negative number can also be held as a signed integer and is accepted too. -1 and 1.5
    // fall through to the throw.
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    throw NotARecord(key);
}

// All or nothing: a missing role, a missing content array or a single item that is not of type
// "text" rejects the message, and with it the event. An empty content array is accepted and gives
// no texts.
CursorMessage read_message(const Json& object) {
    const Json* m = member(object, "message");
    if (!m || !m->is_object()) throw NotARecord("message");
    CursorMessage out;
    const auto role = opt_string(*m, "role");
    if (!role) throw NotARecord("role");
    out.role = *role;
    const Json* content = member(*m, "content");
    if (!content || !content->is_array()) throw NotARecord("content");
    for (const auto& item : *content) {
        if (!item.is_object() || opt_string(item, "type") != std::optional<std::string>("text")) throw NotARecord("item");
        auto text = opt_string(item, "text");
        if (!text) throw NotARecord("text");
        out.texts.push_back(std::move(*text));
    }
    return out;
}

// Reads the part common to the known kinds. "args" must be there and convert to Args, otherwise an
// exception leaves for read_tool_call; "result" may be missing and is copied unread, because its
// shape depends on the kind.
template <class Args>
CursorToolCall read_call(const Json& call) {
    if (!call.is_object()) throw NotARecord("call");
    const Json* args = member(call, "args");
    if (!args) throw NotARecord("args");
    CursorCall<Args> out{utils::json::from_json<Args>(*args), std::nullopt};
    if (const Json* r = member(call, "result")) out.result = *r;
    return out;
}

// Nothing means the key names no known kind; an exception means a known kind whose call does not
// read. read_tool_call ends with an unknown call in both cases. A new kind needs a line here and
// an alternative in CursorToolCall.
std::optional<CursorToolCall> read_kind(const std::string& key, const Json& call) {
    if (key == "shellToolCall") return read_call<CursorShellArgs>(call);
    if (key == "lsToolCall") return read_call<CursorLsArgs>(call);
    if (key == "globToolCall") return read_call<CursorGlobArgs>(call);
    if (key == "grepToolCall") return read_call<CursorGrepArgs>(call);
    if (key == "writeToolCall") return read_call<CursorWriteArgs>(call);
    if (key == "readToolCall") return read_call<CursorReadArgs>(call);
    if (key == "editToolCall") return read_call<CursorEditArgs>(call);
    if (key == "deleteToolCall") return read_call<CursorDeleteArgs>(call);
    if (key == "updateTodosToolCall") return read_call<CursorUpdateTodosArgs>(call);
    if (key == "mcpToolCall") return read_call<CursorMcpArgs>(call);
    return std::nullopt;
}

// No member is required, so {} or an object with unrelated members gives an outcome with its
// fields unset, not an empty result. Only a non-object or a member of the wrong type gives
// nothing.
std::optional<CursorShellOutcome> read_shell_outcome(const Json& o) {
    if (!o.is_object()) return std::nullopt;
    try {
        CursorShellOutcome out;
        out.stdout_text = opt_string(o, "stdout");
        out.stderr_text = opt_string(o, "stderr");
        if (const Json* c = member(o, "exitCode")) {
            if (!c->is_number_integer()) return std::nullopt;
            // A value above the int64 maximum is clamped first so that the range check below
            // rejects it. Converted directly, 18446744073709551615 would become -1 and pass as an
            // exit code.
            const std::int64_t v = c->is_number_unsigned() && c->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                       ? std::numeric_limits<std::int64_t>::max()
                                       : c->get<std::int64_t>();
            if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
                return std::nullopt;
            out.exit_code = static_cast<std::int32_t>(v);
        }
        return out;
    } catch (const NotARecord&) {
        return std::nullopt;
    }
}

// The MCP outcome's texts; nothing when the outcome does not read.
std::optional<std::vector<std::string>> read_mcp_outcome(const Json& o) {
    if (!o.is_object()) return std::nullopt;
    std::vector<std::string> texts;
    const Json* content = member(o, "content");
    if (content) {
        if (!content->is_array()) return std::nullopt;
        for (const auto& item : *content) {
            if (!item.is_object()) return std::nullopt;
            const Json* outer = member(item, "text");
            // An item without "text" is skipped, whereas one whose "text" has another shape fails
            // the outcome. The expected nesting is {"text": {"text": "hi"}}.
            if (!outer) continue;
            if (!outer->is_object()) return std::nullopt;
            const Json* inner = member(*outer, "text");
            if (!inner || !inner->is_string()) return std::nullopt;
            texts.push_back(inner->get<std::string>());
        }
    }
    // Only the type of the flag matters here; its value does not change the texts.
    if (const Json* e = member(o, "isError"); e && !e->is_boolean()) return std::nullopt;
    return texts;
}

// Tests presence, not content: {"success": null} counts as wrapped, although member() then finds
// nothing in it.
bool wrapped(const Json& v) { return v.is_object() && (v.contains("success") || v.contains("failure")); }

}  // namespace

std::optional<std::string> CursorMessage::concat_text() const {
    std::string out;
    // Nothing is put between the pieces: "ab" and "cd" give "abcd".
    for (const auto& t : texts) out += t;
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<CursorToolCall> read_tool_call(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    // A known call is an object whose single key names the kind. With two keys, or none, the value
    // goes straight to the unknown call.
    if (value.size() == 1) {
        try {
            if (auto call = read_kind(value.begin().key(), value.begin().value())) return call;
        } catch (const std::exception&) {
            // Arguments of another shape: the call is kept whole below.
        }
    }
    CursorUnknownCall unknown;
    for (auto it = value.begin(); it != value.end(); ++it) unknown.members[it.key()] = it.value();
    return unknown;
}

std::optional<CursorJson> parse_cursor_line(std::string_view line) {
    executors::ParsedJson parsed;
    try {
        parsed = executors::parse_json_line(line);
    } catch (const executors::JsonSyntaxError&) {
        // An empty result means that the line is no readable event. A well-formed event of an
        // unfamiliar type gives Unknown instead, so callers can tell the two apart.
        return std::nullopt;
    }
    const Json& j = parsed.value;
    // A key given twice ("type" among them) fails the line.
    if (!j.is_object() || parsed.has_duplicate_member(j)) return std::nullopt;
    const auto type = j.find("type");
    if (type == j.end() || !type->is_string()) return std::nullopt;
    const std::string& kind = type->get_ref<const std::string&>();
    try {
        if (kind == "system") {
            // The values are matched to System's fields by position. They share one type, so a
            // swapped pair would still compile.
            return cursor_events::System{opt_string(j, "subtype"), opt_string(j, "apiKeySource"), opt_string(j, "cwd"),
                                         opt_string(j, "session_id"), opt_string(j, "model"),
                                         opt_string(j, "permissionMode")};
        }
        if (kind == "user") return cursor_events::User{read_message(j), opt_string(j, "session_id")};
        if (kind == "assistant") return cursor_events::Assistant{read_message(j), opt_string(j, "session_id")};
        if (kind == "tool_call") {
            const Json* call = member(j, "tool_call");
            if (!call) return std::nullopt;
            auto read = read_tool_call(*call);
            if (!read) return std::nullopt;
            return cursor_events::ToolCall{opt_string(j, "subtype"), opt_string(j, "call_id"), std::move(*read),
                                           opt_string(j, "session_id")};
        }
        if (kind == "result") {
            cursor_events::Result r{opt_string(j, "subtype"), opt_bool(j, "is_error"), opt_unsigned(j, "duration_ms"),
                                    std::nullopt};
            if (const Json* v = member(j, "result")) r.result = *v;
            return r;
        }
    } catch (const NotARecord&) {
        return std::nullopt;
    }
    return cursor_events::Unknown{};
}

std::optional<std::string> extract_session_id(const CursorJson& event) {
    return std::visit(
        [](const auto& e) -> std::optional<std::string> {
            // Chosen at compile time: an event kind that has an optional string `session_id` is
            // covered without a change here, and the others give nothing.
            if constexpr (requires { e.session_id; }) {
                if constexpr (std::is_same_v<std::decay_t<decltype(e.session_id)>, std::optional<std::string>>)
                    return e.session_id;
            }
            return std::nullopt;
        },
        event);
}

std::optional<CursorShellOutcome> shell_outcome(const Json& result) {
    if (wrapped(result)) {
        const Json* s = member(result, "success");
        const Json* f = member(result, "failure");
        std::optional<CursorShellOutcome> success, failure;
        bool ok = true;
        if (s && !(success = read_shell_outcome(*s))) ok = false;
        if (f && !(failure = read_shell_outcome(*f))) ok = false;
        // Both members must read before the wrapped form is trusted, and success wins over
        // failure. {"success": "x", "stdout": "hi"} fails this and is read as a bare outcome with
        // the output "hi". {"success": null} passes with neither outcome set and gives nothing.
        if (ok) {
            if (success) return success;
            return failure;
        }
    }
    // A bare outcome; "success" and "failure" are then members like any other.
    return read_shell_outcome(result);
}

std::optional<std::string> mcp_markdown(const Json& result) {
    std::optional<std::vector<std::string>> texts;
    // Needed because empty `texts` alone is ambiguous: a wrapped result with null members has been
    // settled and must not be read again as a bare one.
    bool chosen = false;
    if (wrapped(result)) {
        const Json* s = member(result, "success");
        const Json* f = member(result, "failure");
        std::optional<std::vector<std::string>> success, failure;
        bool ok = true;
        if (s && !(success = read_mcp_outcome(*s))) ok = false;
        if (f && !(failure = read_mcp_outcome(*f))) ok = false;
        if (ok) {
            chosen = true;
            // Success is taken even when it holds no texts; the failure's texts are then not used.
            texts = success ? success : failure;
        }
    }
    if (!chosen) texts = read_mcp_outcome(result);
    // The test is on the number of texts, so a single empty text gives an empty string rather than
    // nothing.
    if (!texts || texts->empty()) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < texts->size(); ++i) {
        if (i) out += "\n\n";
        out += (*texts)[i];
    }
    return out;
}

}  // namespace orvanta::executors::cursor
