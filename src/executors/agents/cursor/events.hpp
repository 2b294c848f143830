/*
 * Defines the typed form of the agent's output and the functions that produce it.
 * parse_cursor_line turns a line into one CursorJson alternative; a tool call event carries a
 * CursorToolCall, whose alternative tells the kind and holds the typed arguments. The argument
 * records list the JSON names they accept, and calls that fit none of them end as
 * CursorUnknownCall. A call's result stays raw JSON, to be passed to shell_outcome or mcp_markdown
 * according to its kind.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/json/record.hpp"

// The stream-json lines of Cursor's agent: its events, tool calls and tool results, as
// the system reads them (it never writes them).
namespace orvanta::executors::cursor {

using utils::json::Json;

// Arguments under "shellToolCall". The command is the one member not declared optional; if the
// arguments do not convert, read_tool_call keeps the call as an unknown one.
struct CursorShellArgs {
    std::string command;
    std::optional<std::string> working_directory;
    std::optional<std::uint64_t> timeout;
    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = CursorShellArgs;
        // The alias lets one field be read from either spelling, working_directory or
        // workingDirectory. The same is done in the records below where the two spellings differ.
        return j::record<R>("CursorShellArgs", j::field("command", &R::command),
                            j::field("working_directory", &R::working_directory).alias("workingDirectory"),
                            j::field("timeout", &R::timeout));
    }
};
struct CursorLsArgs {
    std::string path;
    // Marked as defaulted below, so leaving it out means an empty list and a reader cannot tell
    // the two apart.
    std::vector<std::string> ignore;
    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = CursorLsArgs;
        return j::record<R>("CursorLsArgs", j::field("path", &R::path), j::field("ignore", &R::ignore).defaulted());
    }
};
// Nothing here is mandatory, so code that uses the pattern or a folder must handle its absence.
struct CursorGlobArgs {
    std::optional<std::string> glob_pattern;
    std::optional<std::string> path;
    std::optional<std::string> target_directory;
    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = CursorGlobArgs;
        return j::record<R>("CursorGlobArgs", j::field("glob_pattern", &R::glob_pattern).alias("globPattern"),
                            j::field("path", &R::path), j::field("target_directory", &R::target_directory));
    }
};
struct CursorGrepArgs {
    std::string pattern;
    std::optional<std::string> path;
    std::optional<std::string> glob_filter;
    std::optional<std::string> output_mode;
    // Also read from "-i", the name of grep's own option, as the record below shows.
    std::optional<bool> case_insensitive;
    std::optional<bool> multiline;
    std::optional<std::uint64_t> head_limit;
    std::optional<std::string> type;
    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = CursorGrepArgs;
        return j::record<R>("CursorGrepArgs", j::field("pattern", &R::pattern), j::field("path", &R::path),
                            j::field("glob_filter", &R::glob_filter).alias("glob"),
                            j::field("output_mode", &R::output_mode).alias("outputMode"),
                            j::field("case_insensitive", &R::case_insensitive).alias("caseInsensitive").alias("-i"),
                            j::field("multiline", &R::multiline),
                            j::field("head_limit", &R::head_limit).alias("headLimit"), j::field("type", &R::type));
    }
};
struct CursorWriteArgs {
    std::string path;
    // Four spellings lead here: contents, content, fileText and file_text. Unset means that none
    // supplied a value, which differs from an empty text.
    std::optional<std::string> contents;
    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = CursorWriteArgs;
        return j::record<R>("CursorWriteArgs", j::field("path", &R::path),
                            j::field("contents", &R::contents).alias("content").alias("fileText").alias("file_text"));
    }
};
struct CursorReadArgs {
    std::string path;
    // Unset is distinct from 0, for the limit as well.
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> limit;
    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = CursorReadArgs;
        return j::record<R>("CursorReadArgs", j::field("path", &R::path), j::field("offset", &R::offset),
                            j::field("limit", &R::limit));
    }
};
// The patch form of an edit, kept as one unparsed string.
struct CursorApplyPatch {
    std::string patch_content;
    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<CursorApplyPatch>("CursorApplyPatch", j::field("patchContent", &CursorApplyPatch::patch_content));
    }
};
struct CursorStrReplace {
    std::string old_text;
    std::string new_text;
    // Unset is kept apart from false; the reader decides what a missing flag means.
    std::optional<bool> replace_all;
    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = CursorStrReplace;
        return j::record<R>("CursorStrReplace", j::field("oldText", &R::old_text), j::field("newText", &R::new_text),
                            j::field("replaceAll", &R::replace_all));
    }
};
// Several replacements for one file, in the order in which the agent listed them.
struct CursorMultiStrReplace {
    std::vector<CursorStrReplace> edits;
    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<CursorMultiStrReplace>("CursorMultiStrReplace", j::field("edits", &CursorMultiStrReplace::edits));
    }
};
// An edit can come in three forms, each with its own optional member. The type does not enforce
// that exactly one is set, so a reader has to test them and cope with none.
struct CursorEditArgs {
    std::string path;
    std::optional<CursorApplyPatch> apply_patch;
    std::optional<CursorStrReplace> str_replace;
    std::optional<CursorMultiStrReplace> multi_str_replace;
    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = CursorEditArgs;
        return j::record<R>("CursorEditArgs", j::field("path", &R::path), j::field("applyPatch", &R::apply_patch),
                            j::field("strReplace", &R::str_replace),
                            j::field("multiStrReplace", &R::multi_str_replace));
    }
};
struct CursorDeleteArgs {
    std::string path;
    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<CursorDeleteArgs>("CursorDeleteArgs", j::field("path", &CursorDeleteArgs::path));
    }
};
struct CursorTodoItem {
    std::optional<std::string> id;
    std::string content;
    // Kept as free text rather than an enum, so a status unknown to the system does not spoil the
    // list.
    std::string status;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    std::optional<std::vector<std::string>> dependencies;
    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = CursorTodoItem;
        return j::record<R>("CursorTodoItem", j::field("id", &R::id), j::field("content", &R::content),
                            j::field("status", &R::status), j::field("createdAt", &R::created_at),
                            j::field("updatedAt", &R::updated_at), j::field("dependencies", &R::dependencies));
    }
};
struct CursorUpdateTodosArgs {
    // Unset means that no list was given, which is not the same as an empty list.
    std::optional<std::vector<CursorTodoItem>> todos;
    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<CursorUpdateTodosArgs>("CursorUpdateTodosArgs", j::field("todos", &CursorUpdateTodosArgs::todos));
    }
};
struct CursorMcpArgs {
    std::string name;
    // Left as raw JSON because its shape belongs to the tool being called. It is nested inside the
    // call's own arguments: {"mcpToolCall": {"args": {"name": "x", "args": {"k": 1}}}} puts {"k":
    // 1} here.
    Json args;
    std::optional<std::string> provider_identifier;
    std::optional<std::string> tool_name;
    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = CursorMcpArgs;
        return j::record<R>("CursorMcpArgs", j::field("name", &R::name), j::field("args", &R::args).defaulted(),
                            j::field("provider_identifier", &R::provider_identifier).alias("providerIdentifier"),
                            j::field("tool_name", &R::tool_name).alias("toolName"));
    }
};

/// One kind of tool call: its arguments and, once known, its result.
template <class Args>
struct CursorCall {
    Args args;
    // A copy of the JSON as received, not yet interpreted. A "result" of null leaves it unset,
    // just like a missing one.
    std::optional<Json> result;
};
/// A tool call of a shape the system does not know, kept whole.
struct CursorUnknownCall {
    // Ordered by key, not by position in the input. Empty when the tool call was an empty object.
    std::map<std::string, Json> members;
};

using CursorToolCall =
    std::variant<CursorCall<CursorShellArgs>, CursorCall<CursorLsArgs>, CursorCall<CursorGlobArgs>,
                 CursorCall<CursorGrepArgs>, CursorCall<CursorWriteArgs>, CursorCall<CursorReadArgs>,
                 CursorCall<CursorEditArgs>, CursorCall<CursorDeleteArgs>, CursorCall<CursorUpdateTodosArgs>,
                 CursorCall<CursorMcpArgs>, CursorUnknownCall>;

/// Reads an event's "tool_call" member; nothing when it is no JSON object.
std::optional<CursorToolCall> read_tool_call(const Json& value);

// A message is only built from content made up wholly of text items, so `texts` loses nothing that
// was in an accepted message's item list.
struct CursorMessage {
    std::string role;
    std::vector<std::string> texts;  // the "text" of each content item, in order
    /// The texts joined; nothing when that is empty.
    std::optional<std::string> concat_text() const;
};

namespace cursor_events {
struct System {
    // parse_cursor_line fills these by position; keep the order in step with it.
    std::optional<std::string> subtype, api_key_source, cwd, session_id, model, permission_mode;
};
struct User {
    CursorMessage message;
    std::optional<std::string> session_id;
};
struct Assistant {
    CursorMessage message;
    std::optional<std::string> session_id;
};
struct ToolCall {
    std::optional<std::string> subtype, call_id;
    // Always holds a call in a parsed event: a line of this type without a readable object is
    // rejected.
    CursorToolCall tool_call;
    std::optional<std::string> session_id;
};
// Has no session id, so extract_session_id gives nothing for it even if the line named one.
struct Result {
    std::optional<std::string> subtype;
    std::optional<bool> is_error;
    std::optional<std::uint64_t> duration_ms;
    std::optional<Json> result;
};
// Stands for a JSON object with a "type" string that is not one of the handled ones. It keeps
// nothing of the line.
struct Unknown {};
}  // namespace cursor_events

using CursorJson = std::variant<cursor_events::System, cursor_events::User, cursor_events::Assistant,
                                cursor_events::ToolCall, cursor_events::Result, cursor_events::Unknown>;

/// Parses one line of the agent's output; nothing when it is no event.
std::optional<CursorJson> parse_cursor_line(std::string_view line);
/// The event's session id, for the kinds that carry one.
std::optional<std::string> extract_session_id(const CursorJson& event);

// The fields are independent, and an outcome with none of them set is possible. An exit code
// outside the 32-bit range makes the outcome unreadable instead of being cut down to fit.
struct CursorShellOutcome {
    std::optional<std::string> stdout_text;
    std::optional<std::string> stderr_text;
    std::optional<std::int32_t> exit_code;
};
/// The outcome of a shell call's result: the "success" outcome, else the "failure" one,
/// of the wrapped form; the bare outcome; nothing for any other value.
std::optional<CursorShellOutcome> shell_outcome(const Json& result);
/// The texts of an MCP call's result joined by blank lines; nothing when it has none.
std::optional<std::string> mcp_markdown(const Json& result);

}  // namespace orvanta::executors::cursor
