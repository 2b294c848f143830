#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "executors/json_line.hpp"
#include "executors/agents/claude/tool_data.hpp"
#include "utils/approvals.hpp"

// The records of Claude Code's stream-JSON output (which Amp writes too): one
// `ClaudeJson` per line, with messages, content blocks and partial-message events.
// Readers are lenient (unlisted keys ignored, catch-all kinds); writers put every
// listed member, absent ones as null, in a fixed order with the tag first.
namespace orvanta::executors::claude {

// Content blocks

struct TextItem {
    std::string text;
    bool operator==(const TextItem&) const = default;
};
struct ThinkingItem {
    std::string thinking;
    bool operator==(const ThinkingItem&) const = default;
};
struct ToolUseItem {
    std::string id;
    ClaudeToolData tool;
    bool operator==(const ToolUseItem&) const = default;
};
struct ToolResultItem {
    std::string tool_use_id;
    Json content;
    std::optional<bool> is_error;
    bool operator==(const ToolResultItem&) const = default;
};

using ClaudeContentItem = std::variant<TextItem, ThinkingItem, ToolUseItem, ToolResultItem>;

struct ClaudeMessage {
    std::optional<std::string> id;
    std::optional<std::string> type;
    std::string role;
    std::optional<std::string> model;
    std::vector<ClaudeContentItem> content;
    std::optional<std::string> stop_reason;
    bool operator==(const ClaudeMessage&) const = default;
};

// Stream events

struct TextDelta {
    std::string text;
    bool operator==(const TextDelta&) const = default;
};
struct ThinkingDelta {
    std::string thinking;
    bool operator==(const ThinkingDelta&) const = default;
};
struct UnknownDelta {
    bool operator==(const UnknownDelta&) const = default;
};
using ClaudeContentBlockDelta = std::variant<TextDelta, ThinkingDelta, UnknownDelta>;

struct ClaudeMessageDelta {
    std::optional<std::string> stop_reason;
    std::optional<std::string> stop_sequence;
    bool operator==(const ClaudeMessageDelta&) const = default;
};

struct ClaudeUsage {
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
    std::optional<std::uint64_t> cache_creation_input_tokens;
    std::optional<std::uint64_t> cache_read_input_tokens;
    std::optional<std::string> service_tier;
    bool operator==(const ClaudeUsage&) const = default;
};

namespace events {
struct MessageStart {
    ClaudeMessage message;
    bool operator==(const MessageStart&) const = default;
};
struct ContentBlockStart {
    std::uint64_t index = 0;
    ClaudeContentItem content_block;
    bool operator==(const ContentBlockStart&) const = default;
};
struct ContentBlockDelta {
    std::uint64_t index = 0;
    ClaudeContentBlockDelta delta;
    bool operator==(const ContentBlockDelta&) const = default;
};
struct ContentBlockStop {
    std::uint64_t index = 0;
    bool operator==(const ContentBlockStop&) const = default;
};
struct MessageDelta {
    std::optional<ClaudeMessageDelta> delta;
    std::optional<ClaudeUsage> usage;
    bool operator==(const MessageDelta&) const = default;
};
struct MessageStop {
    bool operator==(const MessageStop&) const = default;
};
struct Unknown {
    bool operator==(const Unknown&) const = default;
};
}  // namespace events

using ClaudeStreamEvent = std::variant<events::MessageStart, events::ContentBlockStart, events::ContentBlockDelta,
                                       events::ContentBlockStop, events::MessageDelta, events::MessageStop,
                                       events::Unknown>;

// Lines

namespace lines {
struct System {
    std::optional<std::string> subtype;
    std::optional<std::string> session_id;
    std::optional<std::string> cwd;
    std::optional<std::vector<Json>> tools;
    std::optional<std::string> model;
    std::optional<std::string> api_key_source;
    bool operator==(const System&) const = default;
};
struct Assistant {
    ClaudeMessage message;
    std::optional<std::string> session_id;
    bool operator==(const Assistant&) const = default;
};
struct User {
    ClaudeMessage message;
    std::optional<std::string> session_id;
    bool operator==(const User&) const = default;
};
struct ToolUse {
    std::string tool_name;
    ClaudeToolData tool_data;
    std::optional<std::string> session_id;
    bool operator==(const ToolUse&) const = default;
};
struct ToolResult {
    Json result;
    std::optional<bool> is_error;
    std::optional<std::string> session_id;
    bool operator==(const ToolResult&) const = default;
};
struct StreamEvent {
    ClaudeStreamEvent event;
    std::optional<std::string> session_id;
    std::optional<std::string> parent_tool_use_id;
    std::optional<std::string> uuid;
    bool operator==(const StreamEvent&) const = default;
};
struct Result {
    std::optional<std::string> subtype;
    std::optional<bool> is_error;
    std::optional<std::uint64_t> duration_ms;
    std::optional<Json> result;
    std::optional<std::string> error;
    std::optional<std::uint32_t> num_turns;
    std::optional<std::string> session_id;
    bool operator==(const Result&) const = default;
};
/// Written by the system when the approval service has answered a tool approval.
struct ApprovalResponse {
    std::string call_id;
    std::string tool_name;
    utils::approvals::ApprovalStatus approval_status;
    bool operator==(const ApprovalResponse&) const = default;
};
/// Any other JSON object: all of its members, "type" included.
struct Unknown {
    Json members = Json::object();
    bool operator==(const Unknown&) const = default;
};
}  // namespace lines

using ClaudeJson = std::variant<lines::System, lines::Assistant, lines::User, lines::ToolUse, lines::ToolResult,
                                lines::StreamEvent, lines::Result, lines::ApprovalResponse, lines::Unknown>;

/// The error of a well-formed line that is not a JSON object.
inline constexpr std::string_view kNotAClaudeJsonObject = "data did not match any variant of untagged enum ClaudeJson";

/// Reads one output line. Throws JsonSyntaxError (malformed JSON, text after the value,
/// nesting deeper than kMaxLineDepth, a line longer than kMaxLineBytes) or a
/// DecodeError with kNotAClaudeJsonObject for a value that is not an object.
ClaudeJson read_claude_json(std::string_view line);
/// The same for a line already parsed.
ClaudeJson read_claude_json(const ParsedJson& parsed);

/// The line as a JSON value / compact text, in the written member order.
Json claude_json_to_json(const ClaudeJson& line);
std::string claude_json_to_text(const ClaudeJson& line);

/// "session_id" of assistant, user, tool_use, tool_result and result lines; none otherwise.
std::optional<std::string_view> session_id_of(const ClaudeJson& line);

Json message_to_json(const ClaudeMessage& m);
Json content_item_to_json(const ClaudeContentItem& item);
Json tool_use_item_to_json(const ToolUseItem& item);
Json stream_event_to_json(const ClaudeStreamEvent& e);
Json block_delta_to_json(const ClaudeContentBlockDelta& d);
Json message_delta_to_json(const ClaudeMessageDelta& d);
Json usage_to_json(const ClaudeUsage& u);

/// Readers of the nested records; throw a DecodeError when the record fails.
ClaudeMessage read_message(const Json& v, const ReadContext& ctx = {});
ClaudeContentItem read_content_item(const Json& v, const ReadContext& ctx = {});
ClaudeStreamEvent read_stream_event(const Json& v, const ReadContext& ctx = {});

/// The texts of a tool result's content read as a list of {"text": ...} items; none
/// when the value is not an array or an element has no string "text".
std::optional<std::vector<std::string>> read_tool_result_text_items(const Json& content);

}  // namespace orvanta::executors::claude
