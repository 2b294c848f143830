#pragma once

#include <optional>
#include <string>
#include <variant>

#include "executors/logs/action_type.hpp"
#include "utils/approvals.hpp"
#include "utils/datetime.hpp"

// One entry of the normalized conversation, the single shape in which every agent's
// output reaches the browser and the stored log.
namespace orvanta::executors::logs {

// ToolStatus (tag "status")

struct StatusCreated {
    bool operator==(const StatusCreated&) const = default;
};
struct StatusSuccess {
    bool operator==(const StatusSuccess&) const = default;
};
struct StatusFailed {
    bool operator==(const StatusFailed&) const = default;
};
struct StatusDenied {
    std::optional<std::string> reason;
    bool operator==(const StatusDenied&) const = default;
};
struct StatusPendingApproval {
    std::string approval_id;
    utils::DateTime requested_at;
    utils::DateTime timeout_at;
    bool operator==(const StatusPendingApproval&) const = default;
};
struct StatusTimedOut {
    bool operator==(const StatusTimedOut&) const = default;
};

class ToolStatus {
public:
    using Variant =
        std::variant<StatusCreated, StatusSuccess, StatusFailed, StatusDenied, StatusPendingApproval, StatusTimedOut>;

    ToolStatus() = default;
    template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T>>>
    ToolStatus(T v) : v_(std::move(v)) {}

    static ToolStatus created() { return StatusCreated{}; }
    static ToolStatus success() { return StatusSuccess{}; }
    static ToolStatus failed() { return StatusFailed{}; }

    /// The tool status an approval outcome stands for; none while it is still pending.
    static std::optional<ToolStatus> from_approval_status(const utils::approvals::ApprovalStatus& status);

    const Variant& value() const { return v_; }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(v_);
    }

    bool operator==(const ToolStatus&) const = default;

private:
    Variant v_;
};

// NormalizedEntryType (tag "type")

struct UserMessage {
    bool operator==(const UserMessage&) const = default;
};
struct UserFeedback {
    std::string denied_tool;
    bool operator==(const UserFeedback&) const = default;
};
struct AssistantMessage {
    bool operator==(const AssistantMessage&) const = default;
};
struct ToolUse {
    std::string tool_name;
    ActionType action_type;
    ToolStatus status;
    bool operator==(const ToolUse&) const = default;
};
struct SystemMessage {
    bool operator==(const SystemMessage&) const = default;
};
struct ErrorMessage {
    bool operator==(const ErrorMessage&) const = default;
};
struct Thinking {
    bool operator==(const Thinking&) const = default;
};
struct Loading {
    bool operator==(const Loading&) const = default;
};

using NormalizedEntryType = std::variant<UserMessage, UserFeedback, AssistantMessage, ToolUse, SystemMessage,
                                         ErrorMessage, Thinking, Loading>;

struct NormalizedEntry {
    /// Passed through unchanged; this model gives it no format.
    std::optional<std::string> timestamp;
    NormalizedEntryType entry_type;
    std::string content;
    /// Extra data of the executor, passed through untouched.
    std::optional<Json> metadata;

    /// A copy of a tool-use entry with `status` in place of its own; none for any other kind.
    std::optional<NormalizedEntry> with_tool_status(ToolStatus status) const;

    bool operator==(const NormalizedEntry&) const = default;
};

/// An entry of `type` with `content`, no time stamp and the given metadata.
NormalizedEntry make_entry(NormalizedEntryType type, std::string content, std::optional<Json> metadata = std::nullopt);

Json tool_status_to_json(const ToolStatus& status);
Json entry_type_to_json(const NormalizedEntryType& type);
/// {"timestamp", "entry_type", "content", "metadata"}, always all four, in this order.
Json entry_to_json(const NormalizedEntry& entry);
/// The same, taking the entry's texts and metadata instead of copying them.
Json entry_to_json(NormalizedEntry&& entry);

/// Appends the text of `entry_to_json(entry)` without building it. Throws Json::type_error
/// for text that is not valid UTF-8.
void append_entry_json(std::string& out, const NormalizedEntry& entry);

/// Strict readers; throw utils::json::DecodeError.
ToolStatus tool_status_from_json(const Json& j);
NormalizedEntryType entry_type_from_json(const Json& j);
NormalizedEntry entry_from_json(const Json& j);

struct ToolStatusCodec {
    static ToolStatus decode(const Json& j) { return tool_status_from_json(j); }
    static Json encode(const ToolStatus& v) { return tool_status_to_json(v); }
};
ToolStatusCodec json_codec(ToolStatus*);

struct NormalizedEntryCodec {
    static NormalizedEntry decode(const Json& j) { return entry_from_json(j); }
    static Json encode(const NormalizedEntry& v) { return entry_to_json(v); }
};
NormalizedEntryCodec json_codec(NormalizedEntry*);

}  // namespace orvanta::executors::logs
