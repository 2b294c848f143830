/*
 * Converts conversation entries to JSON and back, with variant positions picking the tag strings
 * in both directions. An entry's writer nests the type's writer, which for a tool use nests the
 * action's and the status's; the readers descend the same way and throw on the first member that
 * fails. The text appender produces the same members by hand, so a change to one writer has to be
 * made in the other as well. Two helpers outside the JSON path derive a tool status from an
 * approval and copy an entry with a new status.
 */
#include "executors/logs/entry.hpp"

#include <array>
#include <string_view>

#include "executors/logs/json_fields.hpp"
#include "utils/log_msg.hpp"

namespace orvanta::executors::logs {

namespace f = fields;
namespace {

// Indexed by the position of the alternative in `ToolStatus::Variant`, so both lists must keep the
// same order: `StatusDenied` is alternative 3 and gives "denied". The reader's case numbers follow
// the same positions.
constexpr std::array<std::string_view, 6> kStatusKinds{"created",          "success",  "failed", "denied",
                                                        "pending_approval", "timed_out"};
// Follows the order of `NormalizedEntryType` in the same way; `ToolUse` is alternative 3 and gives
// "tool_use". A new alternative needs its string here and its case in `entry_type_from_json`.
constexpr std::array<std::string_view, 8> kEntryKinds{"user_message", "user_feedback", "assistant_message",
                                                       "tool_use",     "system_message", "error_message",
                                                       "thinking",     "loading"};

// Reports text that does not parse as the same kind of decode error as a missing or mistyped
// member, carrying the parser's reason.
utils::DateTime read_date_time(const Json& v) {
    const std::string& text = f::as_string(v);
    std::string reason;
    if (auto t = utils::DateTime::parse_rfc3339(text, reason)) return *t;
    utils::json::throw_data_error(reason);
}

}  // namespace

// Approval yields the created status, not success: it says nothing about how the tool's run ends.
// A denial keeps its reason.
std::optional<ToolStatus> ToolStatus::from_approval_status(const utils::approvals::ApprovalStatus& status) {
    using K = utils::approvals::ApprovalStatus::Kind;
    switch (status.kind()) {
    case K::Pending:
        return std::nullopt;
    case K::Approved:
        return ToolStatus::created();
    case K::Denied:
        return ToolStatus(StatusDenied{status.reason()});
    case K::TimedOut:
        return ToolStatus(StatusTimedOut{});
    }
    // Reached only if the kind holds a value outside the four enumerators; the caller then sees no
    // status, as for a pending approval.
    return std::nullopt;
}

std::optional<NormalizedEntry> NormalizedEntry::with_tool_status(ToolStatus status) const {
    const auto* tool = std::get_if<ToolUse>(&entry_type);
    if (!tool) return std::nullopt;
    // Time stamp, tool name, action, content and metadata are copied, so the source entry stays
    // intact and only the status differs.
    NormalizedEntry out{timestamp, ToolUse{tool->tool_name, tool->action_type, std::move(status)}, content, metadata};
    return out;
}

NormalizedEntry make_entry(NormalizedEntryType type, std::string content, std::optional<Json> metadata) {
    return NormalizedEntry{std::nullopt, std::move(type), std::move(content), std::move(metadata)};
}

// `reason` is written for a denied status even when there is none, as null, while the approval
// members appear for a pending one alone. The other statuses consist of the tag.
Json tool_status_to_json(const ToolStatus& status) {
    Json j = f::object();
    j["status"] = kStatusKinds[status.value().index()];
    if (const auto* d = std::get_if<StatusDenied>(&status.value())) {
        j["reason"] = f::or_null(d->reason);
    } else if (const auto* p = std::get_if<StatusPendingApproval>(&status.value())) {
        j["approval_id"] = p->approval_id;
        j["requested_at"] = p->requested_at.to_rfc3339();
        j["timeout_at"] = p->timeout_at.to_rfc3339();
    }
    return j;
}

Json entry_type_to_json(const NormalizedEntryType& type) {
    Json j = f::object();
    j["type"] = kEntryKinds[type.index()];
    if (const auto* fb = std::get_if<UserFeedback>(&type)) {
        j["denied_tool"] = fb->denied_tool;
    } else if (const auto* t = std::get_if<ToolUse>(&type)) {
        j["tool_name"] = t->tool_name;
        j["action_type"] = action_type_to_json(t->action_type);
        j["status"] = tool_status_to_json(t->status);
    }
    return j;
}

Json entry_to_json(const NormalizedEntry& entry) {
    Json j = f::object();
    j["timestamp"] = f::or_null(entry.timestamp);
    j["entry_type"] = entry_type_to_json(entry.entry_type);
    j["content"] = entry.content;
    j["metadata"] = entry.metadata ? *entry.metadata : Json(nullptr);
    return j;
}

// Must give the same members in the same order as `entry_to_json`. Content and metadata go
// straight into `out`, which spares the copies that building a JSON value would make. `out` is
// appended to, so after an exception it may end in a partial entry.
void append_entry_json(std::string& out, const NormalizedEntry& entry) {
    out += "{\"timestamp\":";
    if (entry.timestamp) {
        utils::log_msg::append_json_string(out, *entry.timestamp);
    } else {
        out += "null";
    }
    out += ",\"entry_type\":";
    // Only these two kinds carry fields, so only they go through a JSON value. A new kind with
    // fields has to join this test, or its fields would be missing from the text.
    if (std::holds_alternative<ToolUse>(entry.entry_type) || std::holds_alternative<UserFeedback>(entry.entry_type)) {
        utils::log_msg::append_json(out, entry_type_to_json(entry.entry_type));
    } else {
        // The kinds without fields of their own, as entry_type_to_json writes them.
        out += "{\"type\":\"";
        // Appended without escaping, which works because the tags hold only lower-case letters and
        // underscores.
        out += kEntryKinds[entry.entry_type.index()];
        out += "\"}";
    }
    out += ",\"content\":";
    utils::log_msg::append_json_string(out, entry.content);
    out += ",\"metadata\":";
    if (entry.metadata) {
        utils::log_msg::append_json(out, *entry.metadata);
    } else {
        out += "null";
    }
    out += '}';
}

// Leaves the time stamp, content and metadata of `entry` moved from, so the caller must not read
// them afterwards. The entry type is still copied, since its writer takes a const reference.
Json entry_to_json(NormalizedEntry&& entry) {
    Json j = f::object();
    j["timestamp"] = entry.timestamp ? Json(std::move(*entry.timestamp)) : Json(nullptr);
    j["entry_type"] = entry_type_to_json(entry.entry_type);
    j["content"] = std::move(entry.content);
    j["metadata"] = entry.metadata ? std::move(*entry.metadata) : Json(nullptr);
    return j;
}

// The case numbers are positions in `kStatusKinds`. A denied status accepts a missing or null
// `reason`, but a pending one needs all three of its members.
ToolStatus tool_status_from_json(const Json& j) {
    switch (utils::json::read_tag(j, "status", kStatusKinds, "internally tagged enum ToolStatus")) {
    case 0:
        return StatusCreated{};
    case 1:
        return StatusSuccess{};
    case 2:
        return StatusFailed{};
    case 3:
        return StatusDenied{f::opt_string(j, "reason")};
    case 4: {
        StatusPendingApproval p;
        p.approval_id = f::req_string(j, "approval_id");
        p.requested_at = read_date_time(f::required(j, "requested_at"));
        p.timeout_at = read_date_time(f::required(j, "timeout_at"));
        return p;
    }
    // Stands for the last tag, "timed_out" at position 5; a tag appended to the table without a
    // case of its own would be read as a timeout.
    default:
        return StatusTimedOut{};
    }
}

NormalizedEntryType entry_type_from_json(const Json& j) {
    switch (utils::json::read_tag(j, "type", kEntryKinds, "internally tagged enum NormalizedEntryType")) {
    case 0:
        return UserMessage{};
    case 1:
        return UserFeedback{f::req_string(j, "denied_tool")};
    case 2:
        return AssistantMessage{};
    case 3: {
        ToolUse t;
        t.tool_name = f::req_string(j, "tool_name");
        t.action_type = action_type_from_json(f::required(j, "action_type"));
        t.status = tool_status_from_json(f::required(j, "status"));
        return t;
    }
    case 4:
        return SystemMessage{};
    case 5:
        return ErrorMessage{};
    case 6:
        return Thinking{};
    default:
        return Loading{};
    }
}

NormalizedEntry entry_from_json(const Json& j) {
    // Comes first because the member lookups below take the value's object storage by reference
    // and require an object.
    f::require_object(j, "struct NormalizedEntry");
    NormalizedEntry e;
    e.timestamp = f::opt_string(j, "timestamp");
    e.entry_type = entry_type_from_json(f::required(j, "entry_type"));
    e.content = f::req_string(j, "content");
    // Null counts as absent, so an entry without metadata, written as null, reads back without
    // metadata.
    if (const Json* m = f::optional(j, "metadata")) e.metadata = *m;
    return e;
}

}  // namespace orvanta::executors::logs
