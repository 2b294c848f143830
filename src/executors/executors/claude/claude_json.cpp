#include "executors/executors/claude/claude_json.hpp"

#include <array>

#include "executors/logs/utils/json_fields.hpp"
#include "utils/json/writer.hpp"

namespace orvanta::executors::claude {

namespace f = logs::fields;

namespace {

using utils::json::DecodeError;

using f::or_null;

// The object of a record; fails for any other value and for an object with a member
// given twice.
const Json& record_object(const Json& v, const ReadContext& ctx, std::string_view expected) {
    f::require_object(v, expected);
    ctx.check_unique(v);
    return v;
}

// The member under `key` or its one alternative spelling; both given is a repeat.
const Json* either(const Json& obj, std::string_view key, std::string_view alt) {
    const Json* a = f::member(obj, key);
    const Json* b = f::member(obj, alt);
    if (a && b) utils::json::throw_data_error("duplicate field `" + std::string(key) + "`");
    const Json* v = a ? a : b;
    return v && !v->is_null() ? v : nullptr;
}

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

ClaudeJson read_line_kind(const std::string& tag, const Json& o, const ReadContext& ctx) {
    using namespace lines;
    if (tag == "system") {
        System s;
        s.subtype = f::opt_string(o, "subtype");
        s.session_id = f::opt_string(o, "session_id");
        s.cwd = f::opt_string(o, "cwd");
        if (const Json* tools = f::optional(o, "tools")) {
            if (!tools->is_array()) utils::json::throw_invalid_type(*tools, "a sequence");
            s.tools = tools->get<std::vector<Json>>();
        }
        s.model = f::opt_string(o, "model");
        s.api_key_source = f::opt_string(o, "apiKeySource");
        return s;
    }
    if (tag == "assistant" || tag == "user") {
        ClaudeMessage m = read_message(f::required(o, "message"), ctx);
        auto sid = f::opt_string(o, "session_id");
        if (tag == "assistant") return Assistant{std::move(m), std::move(sid)};
        return User{std::move(m), std::move(sid)};
    }
    if (tag == "tool_use") {
        ToolUse t;
        t.tool_name = f::req_string(o, "tool_name");
        t.session_id = f::opt_string(o, "session_id");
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
    ctx.check_unique(status);
    a.approval_status = utils::approvals::ApprovalStatusCodec::decode(status);
    return a;
}

bool is_line_tag(const std::string& tag) {
    static constexpr std::array<std::string_view, 8> kTags{"system",       "assistant", "user",   "tool_use",
                                                            "tool_result", "stream_event", "result", "approval_response"};
    for (auto t : kTags)
        if (t == tag) return true;
    return false;
}

}  // namespace

// ---- Readers -------------------------------------------------------------------------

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
    return events::Unknown{};
}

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
    if (!o.is_object()) utils::json::throw_data_error(std::string(kNotAClaudeJsonObject));
    const ReadContext ctx{&parsed};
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

ClaudeJson read_claude_json(std::string_view line) { return read_claude_json(parse_json_line(line)); }

// ---- Writers -------------------------------------------------------------------------

Json tool_use_item_to_json(const ToolUseItem& item) {
    Json j = f::object();
    j["type"] = "tool_use";
    j["id"] = item.id;
    item.tool.write_into(j);
    return j;
}

Json content_item_to_json(const ClaudeContentItem& item) {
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
                j["apiKeySource"] = or_null(l.api_key_source);
            } else if constexpr (std::is_same_v<T, Assistant> || std::is_same_v<T, User>) {
                j["type"] = std::is_same_v<T, Assistant> ? "assistant" : "user";
                j["message"] = message_to_json(l.message);
                j["session_id"] = or_null(l.session_id);
            } else if constexpr (std::is_same_v<T, lines::ToolUse>) {
                j["type"] = "tool_use";
                j["tool_name"] = l.tool_name;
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
                j = l.members;
            }
        },
        line);
    return j;
}

std::string claude_json_to_text(const ClaudeJson& line) { return utils::json::to_compact(claude_json_to_json(line)); }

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
