#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "executors/logs/action_type.hpp"
#include "utils/json/error.hpp"

// What OpenCode posts about its session through the share bridge, as the normaliser
// reads it back from the "[oc-share] " lines, and the two readings of a tool call by
// its name. The agent's member names are camelCase; every reader here is lenient about
// unknown members and strict about the kinds of the members it knows, and throws
// utils::json::DecodeError for a record it cannot read.
namespace orvanta::executors::opencode {

using utils::json::Json;

struct TodoInfo {
    std::string content;
    std::string status;
    std::optional<std::string> priority;
    bool operator==(const TodoInfo&) const = default;
};

/// The input object of a tool call: the parameters of OpenCode's built-in tools.
struct OcToolInput {
    std::optional<std::string> file_path;
    std::optional<std::string> path;
    std::optional<std::string> include;
    std::optional<std::string> pattern;
    std::optional<std::string> command;
    std::optional<std::string> description;
    std::optional<std::string> url;
    std::optional<std::string> format;
    std::optional<std::uint64_t> timeout;
    std::optional<std::string> old_string;
    std::optional<std::string> new_string;
    std::optional<bool> replace_all;
    std::optional<std::string> content;
    std::optional<std::vector<TodoInfo>> todos;
    bool operator==(const OcToolInput&) const = default;
};

struct OcToolMetadata {
    std::optional<std::string> description;
    std::optional<std::int32_t> exit;
    std::optional<std::string> diff;
    std::optional<std::uint64_t> count;
    std::optional<bool> truncated;
    std::optional<std::string> preview;
    bool operator==(const OcToolMetadata&) const = default;
};

struct OcToolState {
    std::optional<OcToolInput> input;
    std::optional<OcToolMetadata> metadata;
    std::optional<std::string> output;
    std::optional<std::string> status;
    std::optional<std::string> title;
    bool operator==(const OcToolState&) const = default;
};

struct TimeObj {
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
    bool operator==(const TimeObj&) const = default;
};

struct ShareText {
    std::string id;
    std::string message_id;
    std::string session_id;
    std::optional<std::string> text;
    std::optional<TimeObj> time;
    bool operator==(const ShareText&) const = default;
};

struct ShareTool {
    std::string id;
    std::string message_id;
    std::string session_id;
    std::optional<std::string> call_id;
    std::string tool;
    std::optional<OcToolState> state;
    bool operator==(const ShareTool&) const = default;
};

/// One part of a message, tagged by "type": "text" or "tool".
using ShareContent = std::variant<ShareText, ShareTool>;

struct MessageMeta {
    std::string id;
    std::optional<std::string> role;
    bool operator==(const MessageMeta&) const = default;
};

/// One share event as written on an "[oc-share] " line.
struct ShareSyncEnvelope {
    std::string session_id;
    std::string key;
    Json content;
};

enum class ShareKeyKind { Message, Part, Other };

/// Reads the JSON text of one share line: an object with "sessionID", "key" and
/// "content" (null counts as present), each given once; only white space may follow.
/// Members given twice inside the content count once, with the last value.
ShareSyncEnvelope read_envelope(std::string_view text);
/// "session/message/..." is a message, "session/part/..." a part, anything else neither.
ShareKeyKind classify_key(std::string_view key);
MessageMeta read_message(const Json& content);
ShareContent read_part(const Json& content);

TodoInfo read_todo(const Json& v);
/// {"content", "status", "priority"}, priority null when none.
Json todo_to_json(const TodoInfo& todo);
OcToolInput read_tool_input(const Json& v);
/// All fourteen keys in declaration order, an absent field as null.
Json tool_input_to_json(const OcToolInput& input);

/// A tool call read by its name, for the action it stands for.
struct ActionTool {
    enum class Kind { Read, Write, Edit, Bash, Grep, Glob, Webfetch, Task, Todowrite, Todoread, List, Other };
    Kind kind = Kind::Other;
    OcToolInput input;
};
/// A tool call read by its name, for its display text.
struct TypedTool {
    enum class Kind { Read, List, Grep, Glob, Webfetch, Other };
    Kind kind = Kind::Other;
    OcToolInput input;
};

/// Reads {"tool": name, "input": ...}; a name outside the table is Other. "input" is
/// required for the variants that carry one.
ActionTool read_action_tool(const Json& v);
/// As read_action_tool, but a missing "input" gives an input with every field absent.
TypedTool read_typed_tool(const Json& v);

/// The action of a tool call from its name and state, paths relative to `worktree`;
/// nothing for the calls that the caller shows as a generic tool (task, list, an edit
/// without a diff, an unknown or unreadable one). Never fails.
std::optional<logs::ActionType> derive_action_type(std::string_view tool_name, const std::optional<OcToolState>& state,
                                                   std::string_view worktree);

}  // namespace orvanta::executors::opencode
