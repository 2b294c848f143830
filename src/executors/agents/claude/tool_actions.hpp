#pragma once

#include <string>
#include <string_view>

#include "executors/agents/claude/claude_json.hpp"
#include "executors/logs/action_type.hpp"

// The pure conversions from a Claude tool call (and its result) to the action and the
// one-line text of a tool-use entry.
namespace orvanta::executors::claude {

/// "mcp:<server>:<tool>" for a name "mcp__<server>__<tool>[__...]"; any other name unchanged.
std::string mcp_label(std::string_view tool_name);

/// The action of a tool call; paths are shown relative to `worktree`.
logs::ActionType action_type_for_tool(const ClaudeToolData& tool, std::string_view worktree);

/// The entry text of a tool call, given the action that `action_type_for_tool` gave.
std::string tool_content_text(const ClaudeToolData& tool, const logs::ActionType& action, std::string_view worktree);

/// The outcome of a Bash call from its tool-result block.
logs::CommandRunResult bash_result(const ToolResultItem& item);

/// The result of a generic tool (NotebookEdit, Oracle, Mermaid, CodebaseSearchAgent,
/// Unknown) from its tool-result block's content.
logs::ToolResult generic_tool_result(const Json& content);

}  // namespace orvanta::executors::claude
