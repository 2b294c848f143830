/*
 * Converts approval answers and launch or authentication errors to and from single JSON objects
 * whose only key names the record. Both decoders go through decode_tagged, which checks the shape
 * and returns the field values by position; the decoder then checks the tag and the value types. A
 * line that does not fit gives nullopt, so a caller can try one decoder after another on the same
 * line. An approval record can also become a conversation entry, and codex_notification_msg picks
 * the event out of notification parameters that are already parsed.
 */
#include "executors/agents/codex/records.hpp"

#include "executors/json_line.hpp"
#include "utils/json/writer.hpp"
#include "utils/text.hpp"

namespace orvanta::executors::codex {

namespace {

// The one variant of an externally tagged record and its fields in the order given,
// read from an object (any order, unknown members ignored) or an array of the values.
std::optional<std::pair<std::string, std::vector<Json>>> decode_tagged(std::string_view line,
                                                                      std::initializer_list<const char*> fields) {
    // Declared outside the try because v and inner below are references into it.
    executors::ParsedJson parsed;
    try {
        parsed = executors::parse_json_line(line);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const Json& v = parsed.value;
    // Exactly one member is required, which also makes the v.begin() calls below valid on an empty
    // object's account.
    if (!v.is_object() || v.size() != 1 || parsed.has_duplicate_member(v)) return std::nullopt;
    const std::string tag = v.begin().key();
    const Json& inner = v.begin().value();
    std::vector<Json> values;
    if (inner.is_array()) {
        // Array values carry no names, so the count must match exactly: for {"LaunchError":["x"]}
        // one field is expected and one is found.
        if (inner.size() != fields.size()) return std::nullopt;
        values.assign(inner.begin(), inner.end());
    } else if (inner.is_object()) {
        if (parsed.has_duplicate_member(inner)) return std::nullopt;
        // Walks the requested names, not the object's members, so values end up at the same
        // positions as in the array form.
        for (const char* f : fields) {
            const auto it = inner.find(f);
            if (it == inner.end()) return std::nullopt;
            values.push_back(*it);
        }
    } else {
        return std::nullopt;
    }
    return std::make_pair(tag, std::move(values));
}

}  // namespace

// Uses the object form that decode accepts. A failure while encoding gives an empty string, not an
// exception.
std::string ApprovalRecord::raw() const {
    try {
        Json inner = Json::object();
        inner["call_id"] = call_id;
        inner["tool_name"] = tool_name;
        inner["approval_status"] = utils::approvals::ApprovalStatusCodec::encode(approval_status);
        Json out = Json::object();
        out["ApprovalResponse"] = std::move(inner);
        return utils::json::to_compact(out);
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<ApprovalRecord> ApprovalRecord::decode(std::string_view line) {
    auto tagged = decode_tagged(line, {"call_id", "tool_name", "approval_status"});
    if (!tagged || tagged->first != "ApprovalResponse") return std::nullopt;
    auto& v = tagged->second;
    // Indexes 0 to 2 exist because decode_tagged returns one value per requested field.
    if (!v[0].is_string() || !v[1].is_string()) return std::nullopt;
    try {
        return ApprovalRecord{v[0].get<std::string>(), v[1].get<std::string>(),
                              utils::approvals::ApprovalStatusCodec::decode(v[2])};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string ApprovalRecord::display_tool_name() const {
    if (tool_name == "codex.apply_patch") return "Edit";
    if (tool_name == "codex.exec_command") return "Exec Command";
    return tool_name;
}

// Only a denial or a timeout yields an entry; pending and approved calls give nullopt.
std::optional<logs::NormalizedEntry> ApprovalRecord::to_normalized_entry_opt() const {
    using Kind = utils::approvals::ApprovalStatus::Kind;
    switch (approval_status.kind()) {
    case Kind::Denied: {
        std::string content = "User denied this tool use request";
        // A given reason replaces the default text, trimmed: " use tabs " becomes "use tabs".
        if (approval_status.reason()) content = std::string(utils::text::trim(*approval_status.reason()));
        return logs::make_entry(logs::UserFeedback{display_tool_name()}, std::move(content));
    }
    case Kind::TimedOut:
        return logs::make_entry(logs::ErrorMessage{}, "Approval timed out for tool " + display_tool_name());
    case Kind::Pending:
    case Kind::Approved:
        break;
    }
    return std::nullopt;
}

std::string ErrorRecord::raw() const {
    try {
        Json inner = Json::object();
        inner["error"] = error;
        Json out = Json::object();
        out[kind == Kind::AuthRequired ? "AuthRequired" : "LaunchError"] = std::move(inner);
        return utils::json::to_compact(out);
    } catch (const std::exception&) {
        return {};
    }
}

// Both error kinds have the same single field, so the tag is compared only after the shape is
// known to fit.
std::optional<ErrorRecord> ErrorRecord::decode(std::string_view line) {
    auto tagged = decode_tagged(line, {"error"});
    if (!tagged || !tagged->second[0].is_string()) return std::nullopt;
    if (tagged->first == "LaunchError") return ErrorRecord{Kind::LaunchError, tagged->second[0].get<std::string>()};
    if (tagged->first == "AuthRequired") return ErrorRecord{Kind::AuthRequired, tagged->second[0].get<std::string>()};
    return std::nullopt;
}

// Accepts positional parameters, [msg], or named ones, {"msg": ...}. The result is a copy,
// independent of params.
std::optional<Json> codex_notification_msg(const Json& params) {
    if (params.is_array()) {
        if (params.size() != 1) return std::nullopt;
        return params[0];
    }
    if (!params.is_object()) return std::nullopt;
    const auto it = params.find("msg");
    if (it == params.end()) return std::nullopt;
    return *it;
}

}  // namespace orvanta::executors::codex
