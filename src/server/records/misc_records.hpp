#pragma once

// The records of terminals, tool approvals, feedback, agents' MCP servers and
// workflows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "executors/mcp_config.hpp"
#include "server/records/codecs.hpp"
#include "utils/approvals.hpp"

namespace orvanta::executors {

/// The MCP settings of one agent, as GET /api/mcp-config answers them under "mcp_config".
constexpr auto json_record(McpConfig*) {
    namespace j = utils::json;
    return j::record<McpConfig>("McpConfig", j::field("servers", &McpConfig::servers),
                                j::field("servers_path", &McpConfig::servers_path),
                                j::field("template", &McpConfig::template_),
                                j::field("preconfigured", &McpConfig::preconfigured),
                                j::field("is_toml_config", &McpConfig::is_toml_config));
}

}  // namespace orvanta::executors

namespace orvanta::server::records {

/// {"status": "pending" | "approved" | "denied" | "timed_out"}, a denial adding
/// "reason" (written as null when none).
using utils::approvals::ApprovalStatus;
/// POST /api/approvals/{id}/respond.
using utils::approvals::ApprovalResponse;

/// POST /api/terminals/create.
struct CreateTerminalRequest {
    Uuid task_id;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<CreateTerminalRequest>("CreateTerminalRequest",
                                                j::field("task_id", &CreateTerminalRequest::task_id));
    }
};

/// One text frame a browser sends on a terminal's WebSocket.
struct TerminalClientMessage {
    /// Keystrokes or pasted text.
    struct Input {
        std::string data;

        friend bool operator==(const Input&, const Input&) = default;

        static constexpr auto json_record() {
            namespace j = utils::json;
            return j::record<Input>("variant TerminalClientMessage::Input", j::field("data", &Input::data));
        }
    };
    /// The new size in character cells.
    struct Resize {
        std::uint16_t rows = 0;
        std::uint16_t cols = 0;

        friend bool operator==(const Resize&, const Resize&) = default;

        static constexpr auto json_record() {
            namespace j = utils::json;
            return j::record<Resize>("variant TerminalClientMessage::Resize", j::field("rows", &Resize::rows),
                                     j::field("cols", &Resize::cols));
        }
    };

    std::variant<Input, Resize> value;

    friend bool operator==(const TerminalClientMessage&, const TerminalClientMessage&) = default;
};

/// Reads {"type": "input" | "resize", ...fields} in any key order, or an array of the
/// type and the fields in order. Throws utils::json::DecodeError whose text carries
/// no key path (a syntax error carries its position).
TerminalClientMessage parse_terminal_client_message(std::string_view text);

/// The feedback form's kinds, spelled exactly.
enum class FeedbackCategory {
    BugReport,
    UserExperience,
    FeatureRequest,
    PerformanceIssue,
    Documentation,
    GeneralFeedback,
};

constexpr auto json_enum(FeedbackCategory*) {
    using C = FeedbackCategory;
    return utils::json::enumeration<C>("FeedbackCategory", {{C::BugReport, "bug_report"},
                                                            {C::UserExperience, "user_experience"},
                                                            {C::FeatureRequest, "feature_request"},
                                                            {C::PerformanceIssue, "performance_issue"},
                                                            {C::Documentation, "documentation"},
                                                            {C::GeneralFeedback, "general_feedback"}});
}

/// POST /api/feedback. The route checks the text's length.
struct FeedbackSubmission {
    FeedbackCategory category = FeedbackCategory::GeneralFeedback;
    std::optional<std::string> name;
    std::optional<std::string> email;
    std::string text;
    DateTime submitted_at;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using F = FeedbackSubmission;
        return j::record<F>("FeedbackSubmission", j::field("category", &F::category), j::field("name", &F::name),
                            j::field("email", &F::email), j::field("text", &F::text),
                            j::field("submitted_at", &F::submitted_at));
    }
};

/// The answer of feedback that was forwarded.
struct FeedbackResponse {
    bool success = true;
    std::string message = "Thank you for your feedback!";

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<FeedbackResponse>("FeedbackResponse", j::field("success", &FeedbackResponse::success),
                                           j::field("message", &FeedbackResponse::message));
    }
};

/// POST /api/mcp-config: the complete set of servers, keyed by name, each in the
/// agent's own format. A servers value that is not an object is refused.
struct UpdateMcpServersBody {
    executors::McpServerMap servers;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<UpdateMcpServersBody>("UpdateMcpServersBody",
                                               j::field("servers", &UpdateMcpServersBody::servers));
    }
};

/// One item of GET /api/workflows.
struct WorkflowSummary {
    std::string id;
    std::string name;
    /// True for a workflow read from a workflow folder.
    bool is_custom = false;
    /// Null for a workflow of no project.
    std::optional<std::string> project_id;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<WorkflowSummary>("WorkflowSummary", j::field("id", &WorkflowSummary::id),
                                          j::field("name", &WorkflowSummary::name),
                                          j::field("is_custom", &WorkflowSummary::is_custom),
                                          j::field("project_id", &WorkflowSummary::project_id));
    }
};

struct WorkflowStepInfo {
    std::string name;
    std::string instructions;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<WorkflowStepInfo>("WorkflowStepInfo", j::field("name", &WorkflowStepInfo::name),
                                           j::field("instructions", &WorkflowStepInfo::instructions));
    }
};

/// GET /api/workflows/{id}.
struct WorkflowDetail {
    std::string id;
    std::string name;
    std::vector<WorkflowStepInfo> steps;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<WorkflowDetail>("WorkflowDetail", j::field("id", &WorkflowDetail::id),
                                         j::field("name", &WorkflowDetail::name),
                                         j::field("steps", &WorkflowDetail::steps));
    }
};

/// POST /api/workflows/sync.
struct WorkflowSyncResult {
    std::uint64_t added = 0;
    std::uint64_t updated = 0;
    std::uint64_t removed = 0;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<WorkflowSyncResult>("WorkflowSyncResult", j::field("added", &WorkflowSyncResult::added),
                                             j::field("updated", &WorkflowSyncResult::updated),
                                             j::field("removed", &WorkflowSyncResult::removed));
    }
};

}  // namespace orvanta::server::records
