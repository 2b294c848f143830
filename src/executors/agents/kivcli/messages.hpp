#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "executors/logs/action_type.hpp"
#include "utils/json/error.hpp"

// The stream-JSON lines of kivcli: one object per line, read leniently
// (a member of the wrong kind counts as missing), and the text and action of its tool
// calls.
namespace orvanta::executors::kivcli {

using utils::json::Json;

enum class StopReason { EndTurn, MaxTokens, StopSequence, ToolUse, PauseTurn, Refusal };
enum class PermissionMode { Default, AcceptEdits, BypassPermissions, Plan };

struct Usage {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::optional<std::uint64_t> cache_read_input_tokens;
    std::optional<std::uint64_t> cache_creation_input_tokens;
    bool operator==(const Usage&) const = default;
};

struct TextBlock {
    std::string text;
    bool operator==(const TextBlock&) const = default;
};
struct ThinkingBlock {
    std::string thinking;
    std::string signature;
    bool operator==(const ThinkingBlock&) const = default;
};
struct ToolUseBlock {
    std::string id;
    std::string name;
    std::optional<Json> input;
    bool operator==(const ToolUseBlock&) const = default;
};
using ContentBlock = std::variant<TextBlock, ThinkingBlock, ToolUseBlock>;

struct AssistantMessage {
    std::string id = "unknown";
    std::string model = "unknown";
    std::vector<ContentBlock> content;
    std::optional<StopReason> stop_reason;
    std::optional<Usage> usage;
    bool operator==(const AssistantMessage&) const = default;
};

struct ToolResultBlock {
    std::string tool_use_id;
    std::string content;
    std::optional<std::vector<std::string>> logs_file_paths;
    bool is_error = false;
    bool operator==(const ToolResultBlock&) const = default;
};
struct UserMessage {
    std::vector<ToolResultBlock> content;
    bool operator==(const UserMessage&) const = default;
};

struct SystemInit {
    std::string session_id;
    std::optional<std::string> cwd;
    std::vector<std::string> tools;
    std::optional<std::string> model;
    std::optional<PermissionMode> permission_mode;
    bool operator==(const SystemInit&) const = default;
};
struct SystemRequestDelayed {
    std::uint64_t retry_after = 0;
    bool operator==(const SystemRequestDelayed&) const = default;
};
struct SystemRequestWithoutDelay {
    bool operator==(const SystemRequestWithoutDelay&) const = default;
};
struct SystemRequestRetry {
    std::optional<std::string> failed_message_id;
    bool operator==(const SystemRequestRetry&) const = default;
};
struct SystemOther {
    std::string subtype;
    std::optional<std::string> content;
    bool operator==(const SystemOther&) const = default;
};
using SystemMessage =
    std::variant<SystemInit, SystemRequestDelayed, SystemRequestWithoutDelay, SystemRequestRetry, SystemOther>;

struct AgentError {
    std::optional<std::string> error_type;
    std::string message;
    bool operator==(const AgentError&) const = default;
};

struct ResultNumbers {
    std::uint64_t duration_ms = 0;
    std::uint64_t duration_api_ms = 0;
    std::uint64_t num_turns = 0;
    Usage usage;
    double total_cost_usd = 0.0;
    bool operator==(const ResultNumbers&) const = default;
};
struct ResultSuccess {
    ResultNumbers numbers;
    std::string result;
    bool operator==(const ResultSuccess&) const = default;
};
struct ResultError {
    ResultNumbers numbers;
    AgentError error;
    bool operator==(const ResultError&) const = default;
};
using ResultMessage = std::variant<ResultSuccess, ResultError>;

struct UnknownMessage {
    bool operator==(const UnknownMessage&) const = default;
};

using KivCliMessage = std::variant<AssistantMessage, UserMessage, SystemMessage, ResultMessage, UnknownMessage>;

/// One line of the agent's standard output; nothing for a blank line, text that is not
/// JSON, an object without a text "type", and the shapes the format refuses. Never fails.
std::optional<KivCliMessage> parse_kivcli_message(std::string_view line);
std::optional<Usage> parse_usage(const Json& v);
std::optional<Usage> parse_assistant_usage(const Json& v);
AgentError parse_agent_error(const Json& v);
std::optional<StopReason> parse_stop_reason(std::string_view text);
std::optional<PermissionMode> parse_permission_mode(std::string_view text);

/// A short rendering of a parsed message for the debug log.
std::string debug_form(const KivCliMessage& message);

/// The text of a tool-use entry.
std::string tool_use_content(std::string_view name, const std::optional<Json>& input);
/// The action of a tool use, paths relative to `worktree`.
logs::ActionType tool_action_type(std::string_view name, const std::optional<Json>& input,
                                  const std::optional<Json>& result, std::string_view worktree);

/// The text from its first "{" to its end; the whole text when it holds none.
std::string_view extract_json_from_output(std::string_view text);

/// The top-level text "session_id" of a JSON line, or nothing. Never fails.
std::optional<std::string> parse_system_init(std::string_view line);

/// `line` cut to at most `n` bytes on a character boundary, with "..." when cut.
std::string cut_for_log(std::string_view line, std::size_t n);

}  // namespace orvanta::executors::kivcli
