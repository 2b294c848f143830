#pragma once

#include <optional>
#include <string>

#include "utils/datetime.hpp"
#include "utils/json/record.hpp"
#include "utils/uuid.hpp"

namespace orvanta::utils::approvals {

using json::Json;

/// Pending approvals time out this long after they were created.
inline constexpr std::chrono::seconds kApprovalTimeout{3600};

/// The outcome of a tool approval. JSON: {"status": "pending" | "approved" |
/// "denied" | "timed_out"}, "denied" adding "reason" (text or null) in the same object.
class ApprovalStatus {
public:
    enum class Kind { Pending, Approved, Denied, TimedOut };

    ApprovalStatus() = default;
    static ApprovalStatus pending() { return ApprovalStatus(Kind::Pending, std::nullopt); }
    static ApprovalStatus approved() { return ApprovalStatus(Kind::Approved, std::nullopt); }
    static ApprovalStatus denied(std::optional<std::string> reason = std::nullopt) {
        return ApprovalStatus(Kind::Denied, std::move(reason));
    }
    static ApprovalStatus timed_out() { return ApprovalStatus(Kind::TimedOut, std::nullopt); }

    Kind kind() const { return kind_; }
    /// The denial's reason; always empty for the other kinds.
    const std::optional<std::string>& reason() const { return reason_; }

    bool operator==(const ApprovalStatus&) const = default;

private:
    ApprovalStatus(Kind k, std::optional<std::string> r) : kind_(k), reason_(std::move(r)) {}
    Kind kind_ = Kind::Pending;
    std::optional<std::string> reason_;
};

struct ApprovalStatusCodec {
    static ApprovalStatus decode(const Json& j);
    static Json encode(const ApprovalStatus& s);
};
ApprovalStatusCodec json_codec(ApprovalStatus*);

/// What an executor asks for one tool call.
struct CreateApprovalRequest {
    std::string tool_name;
    Json tool_input;
    std::string tool_call_id;
    bool operator==(const CreateApprovalRequest&) const = default;
};

constexpr auto json_record(CreateApprovalRequest*) {
    using R = CreateApprovalRequest;
    return json::record<R>("CreateApprovalRequest", json::field("tool_name", &R::tool_name),
                           json::field("tool_input", &R::tool_input), json::field("tool_call_id", &R::tool_call_id));
}

/// A pending approval as the system keeps it.
struct ApprovalRequest {
    std::string id;  ///< a fresh version-4 UUID, hyphenated lower case
    std::string tool_name;
    Json tool_input;
    std::string tool_call_id;
    Uuid execution_process_id;
    DateTime created_at;
    DateTime timeout_at;  ///< created_at + 3600 s

    /// A new pending approval for `req`, asked by `execution_process_id`, created now.
    static ApprovalRequest from_create(CreateApprovalRequest req, Uuid execution_process_id);

    bool operator==(const ApprovalRequest&) const = default;
};

constexpr auto json_record(ApprovalRequest*) {
    using R = ApprovalRequest;
    return json::record<R>("ApprovalRequest", json::field("id", &R::id), json::field("tool_name", &R::tool_name),
                           json::field("tool_input", &R::tool_input), json::field("tool_call_id", &R::tool_call_id),
                           json::field("execution_process_id", &R::execution_process_id),
                           json::field("created_at", &R::created_at), json::field("timeout_at", &R::timeout_at));
}

/// The user's answer to one approval.
struct ApprovalResponse {
    Uuid execution_process_id;
    ApprovalStatus status;
    bool operator==(const ApprovalResponse&) const = default;
};

constexpr auto json_record(ApprovalResponse*) {
    using R = ApprovalResponse;
    return json::record<R>("ApprovalResponse", json::field("execution_process_id", &R::execution_process_id),
                           json::field("status", &R::status));
}

}  // namespace orvanta::utils::approvals
