#include "utils/approvals.hpp"

namespace orvanta::utils::approvals {
namespace {

constexpr std::string_view kStatusNames[] = {"pending", "approved", "denied", "timed_out"};

}  // namespace

ApprovalStatus ApprovalStatusCodec::decode(const Json& j) {
    const std::size_t index = json::read_tag(j, "status", kStatusNames, "internally tagged enum ApprovalStatus");
    switch (index) {
        case 0: return ApprovalStatus::pending();
        case 1: return ApprovalStatus::approved();
        case 2: {
            const auto it = j.find("reason");
            if (it == j.end() || it->is_null()) return ApprovalStatus::denied();
            if (!it->is_string()) json::throw_invalid_type(*it, "a string");
            return ApprovalStatus::denied(it->get<std::string>());
        }
        default: return ApprovalStatus::timed_out();
    }
}

Json ApprovalStatusCodec::encode(const ApprovalStatus& s) {
    Json j = Json::object();
    j["status"] = std::string(kStatusNames[static_cast<std::size_t>(s.kind())]);
    if (s.kind() == ApprovalStatus::Kind::Denied) j["reason"] = s.reason() ? Json(*s.reason()) : Json(nullptr);
    return j;
}

ApprovalRequest ApprovalRequest::from_create(CreateApprovalRequest req, Uuid execution_process_id) {
    const DateTime now = DateTime::now();
    ApprovalRequest out;
    out.id = Uuid::new_v4().to_string();
    out.tool_name = std::move(req.tool_name);
    out.tool_input = std::move(req.tool_input);
    out.tool_call_id = std::move(req.tool_call_id);
    out.execution_process_id = execution_process_id;
    out.created_at = now;
    out.timeout_at = now + kApprovalTimeout;
    return out;
}

}  // namespace orvanta::utils::approvals
