#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "executors/json_line.hpp"

// The control messages that travel beside the stream records on Claude Code's
// standard input and output: what the child asks (tool permissions, hook decisions),
// what the system asks (initialize, permission mode, interrupt), and the answers.
namespace orvanta::executors::claude {

// From the child

struct CanUseTool {
    std::string tool_name;
    Json input;
    std::optional<std::vector<Json>> permission_suggestions;
    std::optional<std::string> tool_use_id;
    bool operator==(const CanUseTool&) const = default;
};
struct HookCallback {
    std::string callback_id;
    Json input;
    std::optional<std::string> tool_use_id;
    bool operator==(const HookCallback&) const = default;
};
using ControlRequestType = std::variant<CanUseTool, HookCallback>;

struct ControlSuccess {
    std::string request_id;
    std::optional<Json> response;
    bool operator==(const ControlSuccess&) const = default;
};
struct ControlError {
    std::string request_id;
    std::optional<std::string> error;
    bool operator==(const ControlError&) const = default;
};
/// A control response, read from the child and written by the system.
using ControlResponseType = std::variant<ControlSuccess, ControlError>;

namespace cli {
struct ControlRequest {
    std::string request_id;
    ControlRequestType request;
    bool operator==(const ControlRequest&) const = default;
};
struct ControlResponse {
    ControlResponseType response;
    bool operator==(const ControlResponse&) const = default;
};
/// The child takes back a control request of its own that it no longer waits on.
struct ControlCancelRequest {
    std::string request_id;
    bool operator==(const ControlCancelRequest&) const = default;
};
/// The child's result line: every member but "type".
struct Result {
    Json members = Json::object();
    bool operator==(const Result&) const = default;
};
/// Any other JSON value: the whole line.
struct OtherLine {
    Json value;
    bool operator==(const OtherLine&) const = default;
};
}  // namespace cli

using CLIMessage =
    std::variant<cli::ControlRequest, cli::ControlResponse, cli::ControlCancelRequest, cli::Result, cli::OtherLine>;

/// Reads one line of the child's output; throws JsonSyntaxError for malformed JSON and
/// for text after the value. Every well-formed line reads, at worst as OtherLine.
CLIMessage read_cli_message(std::string_view line);
CLIMessage read_cli_message(const ParsedJson& parsed);

// From the system

enum class PermissionMode { Default, AcceptEdits, Plan, BypassPermissions };
/// "default", "acceptEdits", "plan", "bypassPermissions".
std::string_view to_string(PermissionMode mode);

enum class PermissionUpdateType { SetMode, AddRules, RemoveRules, ClearRules };
enum class PermissionUpdateDestination { Session, UserSettings, ProjectSettings, LocalSettings };

struct PermissionUpdate {
    PermissionUpdateType type = PermissionUpdateType::SetMode;
    std::optional<PermissionMode> mode;
    PermissionUpdateDestination destination = PermissionUpdateDestination::Session;
    bool operator==(const PermissionUpdate&) const = default;
};

struct PermissionAllow {
    Json updated_input;
    std::optional<std::vector<PermissionUpdate>> updated_permissions;
    bool operator==(const PermissionAllow&) const = default;
};
struct PermissionDeny {
    std::string message;
    std::optional<bool> interrupt;
    bool operator==(const PermissionDeny&) const = default;
};
/// The answer to a can_use_tool request.
using PermissionResult = std::variant<PermissionAllow, PermissionDeny>;

struct InitializeRequest {
    std::optional<Json> hooks;
};
struct SetPermissionModeRequest {
    PermissionMode mode = PermissionMode::Default;
};
struct InterruptControlRequest {};
using SDKControlRequestType = std::variant<SetPermissionModeRequest, InitializeRequest, InterruptControlRequest>;

struct SDKControlRequest {
    std::string request_id;
    SDKControlRequestType request;

    /// A request with a fresh random version-4 UUID as its id.
    static SDKControlRequest make(SDKControlRequestType request);
};

/// {"type":"control_request","request_id":...,"request":{"subtype":...,...}}
Json to_json(const SDKControlRequest& r);
/// {"type":"control_response","response":{"subtype":...,"request_id":...,...}}
Json control_response_to_json(const ControlResponseType& r);
Json to_json(const PermissionResult& r);
Json to_json(const PermissionUpdate& u);
/// {"type":"user","message":{"role":"user","content":<prompt>}}
Json user_message_to_json(std::string_view prompt);

/// The hook answer {"hookSpecificOutput":{"hookEventName":"PreToolUse",...}}.
Json hook_output(std::string_view decision, std::string_view reason);

/// The PreToolUse hooks of plan mode and of approvals. Both send every tool but the six
/// that only read (Glob, Grep, NotebookRead, Read, Task, TodoWrite) to the approval
/// callback; plan mode auto-approves those six.
Json plan_hooks();
Json approvals_hooks();

inline constexpr std::string_view kToolApprovalCallback = "tool_approval";
inline constexpr std::string_view kAutoApproveCallback = "AUTO_APPROVE_CALLBACK_ID";

}  // namespace orvanta::executors::claude
