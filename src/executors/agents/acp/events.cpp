/*
 * Writes agent events as one-line JSON objects with a single member, named after the event's kind,
 * and reads them back. Reading is stricter than writing: the line must hold exactly one known
 * name, and its payload must have the shape the kind requires, or there is no event.
 * tool_call_payload trims tool updates before they become payloads, leaving the members that
 * reading checks.
 */
#include "executors/agents/acp/events.hpp"

#include <algorithm>
#include <array>
#include <vector>
#include <utility>

#include "executors/json_line.hpp"
#include "utils/json/writer.hpp"

namespace orvanta::executors::acp {

namespace {

// Used in both directions, so each kind needs one unique name. The names are the keys of stored
// lines: after a rename, parse_event_line no longer recognizes lines written with the old name.
constexpr std::array<std::pair<AcpEventKind, std::string_view>, 14> kNames{{
    {AcpEventKind::User, "User"},
    {AcpEventKind::SessionStart, "SessionStart"},
    {AcpEventKind::Message, "Message"},
    {AcpEventKind::Thought, "Thought"},
    {AcpEventKind::ToolCall, "ToolCall"},
    {AcpEventKind::ToolUpdate, "ToolUpdate"},
    {AcpEventKind::Plan, "Plan"},
    {AcpEventKind::AvailableCommands, "AvailableCommands"},
    {AcpEventKind::CurrentMode, "CurrentMode"},
    {AcpEventKind::RequestPermission, "RequestPermission"},
    {AcpEventKind::Error, "Error"},
    {AcpEventKind::Done, "Done"},
    {AcpEventKind::Other, "Other"},
    {AcpEventKind::ApprovalResponse, "ApprovalResponse"},
}};

std::optional<AcpEventKind> kind_of(std::string_view name) {
    for (const auto& [kind, n] : kNames)
        if (n == name) return kind;
    return std::nullopt;
}

// `j` is expected to be an object, which the callers check first.
bool string_member(const Json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string();
}

// Whether `payload` has the shape of the kind's payload, as far as the readers use it.
bool fits(AcpEventKind kind, const Json& payload) {
    // Checks only selected members, so a payload may carry additional ones and still fit. A kind
    // not handled here falls out of the switch and is refused.
    switch (kind) {
    case AcpEventKind::User:
    case AcpEventKind::SessionStart:
    case AcpEventKind::CurrentMode:
    case AcpEventKind::Error:
    case AcpEventKind::Done:
        return payload.is_string();
    case AcpEventKind::AvailableCommands:
        if (!payload.is_array()) return false;
        // An empty list fits; one entry without a string name refuses the whole payload.
        for (const auto& c : payload)
            if (!c.is_object() || !string_member(c, "name")) return false;
        return true;
    case AcpEventKind::Message:
    case AcpEventKind::Thought:
        // {"type":"text","text":"hi"} fits, while the bare string "hi" does not.
        return payload.is_object() && string_member(payload, "type");
    case AcpEventKind::ToolCall:
        return payload.is_object() && string_member(payload, "toolCallId") && string_member(payload, "title");
    case AcpEventKind::ToolUpdate:
        // An update needs no title, unlike the call itself, since the id is enough to tie it to
        // that call.
        return payload.is_object() && string_member(payload, "toolCallId");
    case AcpEventKind::Plan: {
        if (!payload.is_object()) return false;
        const auto it = payload.find("entries");
        if (it == payload.end() || !it->is_array()) return false;
        for (const auto& e : *it)
            if (!e.is_object() || !string_member(e, "content")) return false;
        return true;
    }
    case AcpEventKind::RequestPermission: {
        if (!payload.is_object() || !string_member(payload, "sessionId")) return false;
        const auto call = payload.find("toolCall");
        const auto options = payload.find("options");
        return call != payload.end() && call->is_object() && string_member(*call, "toolCallId") &&
               options != payload.end() && options->is_array();
    }
    case AcpEventKind::ApprovalResponse: {
        if (!payload.is_object() || !string_member(payload, "toolCallId")) return false;
        const auto status = payload.find("status");
        // The status is an object with a "status" string inside, the form in which AcpClient
        // stores the encoded approval answer; a plain string in its place is refused.
        return status != payload.end() && status->is_object() && string_member(*status, "status");
    }
    case AcpEventKind::Other: {
        // Other carries a complete notification, so both the session id and the nested update are
        // required.
        if (!payload.is_object() || !string_member(payload, "sessionId")) return false;
        const auto update = payload.find("update");
        return update != payload.end() && update->is_object() && string_member(*update, "sessionUpdate");
    }
    }
    return false;
}

}  // namespace

std::string_view event_name(AcpEventKind kind) {
    for (const auto& [k, n] : kNames)
        if (k == kind) return n;
    return "Other";
}

// A Done event with payload "end_turn" becomes {"Done":"end_turn"}. A payload that cannot be
// serialized gives an empty string instead of an exception, and AcpClient::emit takes that as
// nothing to write.
std::string event_line(const AcpEvent& event) {
    try {
        Json object = Json::object();
        object[std::string(event_name(event.kind))] = event.payload;
        return utils::json::to_compact(object);
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<AcpEvent> parse_event_line(std::string_view line) {
    executors::ParsedJson parsed;
    try {
        parsed = executors::parse_json_line(line);
    } catch (const executors::JsonSyntaxError&) {
        return std::nullopt;
    }
    // A key given twice would leave a reader seeing only one of them.
    Json& value = parsed.value;
    // {"Done":"a","Error":"b"} fails on the size. {"Done":"a","Done":"b"} leaves one member after
    // parsing, so the size alone would accept it and the duplicate check is needed.
    if (!value.is_object() || value.size() != 1 || parsed.has_duplicate_member(value)) return std::nullopt;
    auto it = value.begin();
    const auto kind = kind_of(it.key());
    if (!kind || !fits(*kind, it.value())) return std::nullopt;
    // The payload is moved out of the local parse result, which is possible only after the kind
    // and shape checks have finished with it.
    return AcpEvent{*kind, std::move(it.value())};
}

// Drops members whose value says no more than their absence, so calls that spell out defaults and
// calls that omit them give the same payload.
// {"sessionUpdate":"tool_call","toolCallId":"t1","title":"Read","kind":"other","status":"pending","content":[],"rawInput":null}
// becomes {"toolCallId":"t1","title":"Read","rawInput":null}.
Json tool_call_payload(const Json& update) {
    Json out = Json::object();
    if (!update.is_object()) return out;
    for (auto it = update.begin(); it != update.end(); ++it) {
        const std::string& key = it.key();
        const Json& v = it.value();
        if (key == "sessionUpdate") continue;
        if (key == "kind" && v.is_string() && v.get_ref<const std::string&>() == "other") continue;
        if (key == "status" && v.is_string() && v.get_ref<const std::string&>() == "pending") continue;
        if ((key == "content" || key == "locations") && v.is_array() && v.empty()) continue;
        // A null raw input or output is kept as a value in its own right; a null in another member
        // is treated as if the member were missing.
        if (v.is_null() && key != "rawInput" && key != "rawOutput") continue;
        out[key] = v;
    }
    return out;
}

}  // namespace orvanta::executors::acp
