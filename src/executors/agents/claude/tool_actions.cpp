/*
 * Turns a parsed tool call and its result block into the log's action, entry text and result;
 * there is no shared state. A call goes through action_type_for_tool first, and the action it
 * gives is passed to tool_content_text along with the same call. Most texts come from the action
 * alone; where it carries too little, as for a directory listing, the text goes back to the call.
 * Results take a separate path: bash_result for shell commands and generic_tool_result for tools
 * with free-form output.
 */
#include "executors/agents/claude/tool_actions.hpp"

#include <fmt/format.h>

#include "executors/json_line.hpp"
#include "utils/diff.hpp"
#include "utils/json/writer.hpp"
#include "utils/path.hpp"

namespace orvanta::executors::claude {

using namespace tools;
namespace L = logs;

namespace {

// The worktree itself counts as no path at all in the display texts.
std::string relative(std::string_view path, std::string_view worktree) {
    std::string rel = utils::path::make_path_relative(path, worktree);
    // Callers test for the empty string and then leave the path out, so listing the worktree reads
    // just "List directory".
    return rel == "." ? std::string() : rel;
}

std::string ticked(std::string_view text) { return fmt::format("`{}`", text); }

// A tool's output is the agent's text like any line of it: read as bounded as one.
std::optional<Json> parse_any_json(const std::string& text) {
    try {
        return parse_json_line(text).value;
    } catch (const JsonSyntaxError&) {
        // Only a syntax error means "not JSON"; any other exception goes on to the caller.
        return std::nullopt;
    }
}

// The text decides the kind: whatever parses as JSON is stored as the parsed value, and the rest
// is kept whole as a Markdown string.
L::ToolResult result_of_text(const std::string& text) {
    if (auto parsed = parse_any_json(text)) return L::ToolResult{L::ToolResultValueType::Json, std::move(*parsed)};
    return L::ToolResult{L::ToolResultValueType::Markdown, Json(text)};
}

}  // namespace

// Splits the name at each double underscore, so single underscores stay inside a part.
// "mcp__files__read_all__v2" gives mcp, files, read_all and v2, and the label
// "mcp:files:read_all"; parts after the third are dropped.
std::string mcp_label(std::string_view name) {
    if (!name.starts_with("mcp__")) return std::string(name);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = name.find("__", start);
        if (at == std::string_view::npos) {
            parts.push_back(name.substr(start));
            break;
        }
        parts.push_back(name.substr(start, at - start));
        start = at + 2;
    }
    // A name such as "mcp__files" has a server but no tool, so it is returned as it came.
    if (parts.size() < 3) return std::string(name);
    return fmt::format("mcp:{}:{}", parts[1], parts[2]);
}

// Picks the action at compile time by the type the call holds. The last branch takes each type not
// named before it, so a tool added to the variant without a branch here compiles and is shown as
// an unknown one.
L::ActionType action_type_for_tool(const ClaudeToolData& tool, std::string_view worktree) {
    return std::visit(
        [&](const auto& in) -> L::ActionType {
            using T = std::decay_t<decltype(in)>;
            if constexpr (std::is_same_v<T, Read>) {
                return L::FileReadAction{utils::path::make_path_relative(in.file_path, worktree)};
            } else if constexpr (std::is_same_v<T, Edit>) {
                L::FileEditAction a{utils::path::make_path_relative(in.file_path, worktree), {}};
                // One missing text counts as empty, so a call with only new_string shows as a pure
                // insertion. With neither text the action names the file but has no changes.
                if (in.old_string || in.new_string)
                    a.changes.push_back(L::FileEdit{utils::diff::create_unified_diff(in.file_path,
                                                                                      in.old_string.value_or(""),
                                                                                      in.new_string.value_or("")),
                                                     false});
                return a;
            } else if constexpr (std::is_same_v<T, MultiEdit>) {
                std::vector<std::string> hunks;
                // Hunks keep the order of the edits; an edit with neither text adds none. All
                // hunks then go into a single change for the file, even when the list is empty.
                for (const auto& e : in.edits)
                    if (e.old_string || e.new_string)
                        hunks.push_back(
                            utils::diff::create_unified_diff_hunk(e.old_string.value_or(""), e.new_string.value_or("")));
                L::FileEditAction a{utils::path::make_path_relative(in.file_path, worktree), {}};
                a.changes.push_back(L::FileEdit{utils::diff::concatenate_diff_hunks(in.file_path, hunks), false});
                return a;
            } else if constexpr (std::is_same_v<T, Write>) {
                // The old content is not known from the call, so the new content is recorded whole
                // instead of as a diff.
                return L::FileEditAction{utils::path::make_path_relative(in.file_path, worktree),
                                         {L::FileWrite{in.content}}};
            } else if constexpr (std::is_same_v<T, Bash>) {
                // The call says nothing of its outcome, so the result stays empty here;
                // bash_result builds one from the tool-result block.
                return L::CommandRunAction{in.command, std::nullopt};
            } else if constexpr (std::is_same_v<T, Grep> || std::is_same_v<T, Glob>) {
                return L::SearchAction{in.pattern};
            } else if constexpr (std::is_same_v<T, WebFetch>) {
                return L::WebFetchAction{in.url};
            } else if constexpr (std::is_same_v<T, WebSearch>) {
                // A search shares the fetch action, with the query in the place of the URL;
                // tool_content_text therefore shows the query without a case of its own.
                return L::WebFetchAction{in.query};
            } else if constexpr (std::is_same_v<T, Task>) {
                // The prompt stands in only for an absent description. A description that is
                // present but empty is kept, and tool_content_text then shows plain "Task".
                return L::TaskCreateAction{in.description ? *in.description : in.prompt.value_or("")};
            } else if constexpr (std::is_same_v<T, ExitPlanMode>) {
                return L::PlanPresentationAction{in.plan};
            } else if constexpr (std::is_same_v<T, TodoWrite>) {
                L::TodoManagementAction a{{}, "write"};
                a.todos.reserve(in.todos.size());
                for (const auto& t : in.todos) a.todos.push_back(L::TodoItem{t.content, t.status, t.priority});
                return a;
            } else if constexpr (std::is_same_v<T, TodoRead>) {
                return L::TodoManagementAction{{}, "read"};
            } else if constexpr (std::is_same_v<T, NotebookEdit>) {
                // The arguments here are the whole call, name and input together, while the MCP
                // branch below passes the input alone.
                return L::ToolAction{"NotebookEdit", tool.to_json(), std::nullopt};
            } else if constexpr (std::is_same_v<T, LS>) {
                return L::OtherAction{"List directory"};
            } else if constexpr (std::is_same_v<T, Oracle>) {
                return L::OtherAction{"Oracle"};
            } else if constexpr (std::is_same_v<T, Mermaid>) {
                return L::OtherAction{"Mermaid diagram"};
            } else if constexpr (std::is_same_v<T, CodebaseSearchAgent>) {
                return L::OtherAction{"Codebase search"};
            } else if constexpr (std::is_same_v<T, UndoEdit>) {
                return L::OtherAction{"Undo edit"};
            } else {
                const std::string_view name = tool.get_name();
                if (name.starts_with("mcp__")) {
                    Json input = tool.input();
                    std::optional<Json> args;
                    // A null input, which input() also gives when the call had none, becomes "no
                    // arguments" rather than an argument of null.
                    if (!input.is_null()) args = std::move(input);
                    return L::ToolAction{mcp_label(name), std::move(args), std::nullopt};
                }
                return L::OtherAction{fmt::format("Tool: {}", name)};
            }
        },
        tool.value());
}

// Expects the action made from this same call: the tests on the action come first, and only the
// actions that hold no usable text are settled by looking at the tool.
std::string tool_content_text(const ClaudeToolData& tool, const L::ActionType& action, std::string_view worktree) {
    if (const auto* a = std::get_if<L::FileReadAction>(&action)) return ticked(a->path);
    if (const auto* a = std::get_if<L::FileEditAction>(&action)) return ticked(a->path);
    if (const auto* a = std::get_if<L::CommandRunAction>(&action)) return ticked(a->command);
    if (const auto* a = std::get_if<L::SearchAction>(&action)) return ticked(a->query);
    if (const auto* a = std::get_if<L::WebFetchAction>(&action)) return ticked(a->url);
    if (std::holds_alternative<L::ToolAction>(action)) {
        // Two sorts of call yield a ToolAction: notebook edits, shown by their path, and MCP
        // calls, shown by their label.
        if (const auto* n = tool.get_if<NotebookEdit>())
            return ticked(utils::path::make_path_relative(n->notebook_path, worktree));
        return mcp_label(tool.get_name());
    }
    if (const auto* a = std::get_if<L::TaskCreateAction>(&action))
        return a->description.empty() ? std::string("Task") : fmt::format("Task: `{}`", a->description);
    if (const auto* a = std::get_if<L::PlanPresentationAction>(&action)) return a->plan;
    if (std::holds_alternative<L::TodoManagementAction>(action)) return "Agent's internal to-do updated";
    // Other actions: the text depends on the tool.
    if (const auto* ls = tool.get_if<LS>()) {
        const std::string rel = relative(ls->path, worktree);
        return rel.empty() ? std::string("List directory") : fmt::format("List directory: `{}`", rel);
    }
    if (const auto* o = tool.get_if<Oracle>()) return o->task ? fmt::format("Oracle: `{}`", *o->task) : "Oracle";
    if (tool.get_if<Mermaid>()) return "Mermaid diagram";
    if (const auto* c = tool.get_if<CodebaseSearchAgent>()) {
        if (!c->query || c->query->empty()) return "Codebase search";
        if (c->path && !c->path->empty()) {
            const std::string rel = utils::path::make_path_relative(*c->path, worktree);
            return fmt::format("Codebase search: `{}` in `{}`", *c->query, rel);
        }
        return fmt::format("Codebase search: `{}`", *c->query);
    }
    if (const auto* u = tool.get_if<UndoEdit>()) {
        // An absent path and the worktree itself both end in the plain text.
        if (u->path) {
            const std::string rel = relative(*u->path, worktree);
            if (!rel.empty()) return fmt::format("Undo edit: `{}`", rel);
        }
        return "Undo edit";
    }
    // Reached by unknown tools outside MCP; the text is the bare name, without the "Tool: " that
    // their action carries.
    return std::string(tool.get_name());
}

L::CommandRunResult bash_result(const ToolResultItem& item) {
    const std::string text =
        item.content.is_string() ? item.content.get<std::string>() : utils::json::to_compact(item.content);
    // A wrapped result wins over is_error: {"output":"ok","exitCode":2} gives exit code 2 and the
    // text "ok".
    if (auto amp = read_amp_bash_result(text))
        return L::CommandRunResult{L::ExitCode{amp->exit_code}, std::move(amp->output)};
    L::CommandRunResult r;
    r.output = text;
    // Without is_error the exit status stays unset, so "not told" remains distinct from success
    // and failure.
    if (item.is_error) r.exit_status = L::ExitSuccess{!*item.is_error};
    return r;
}

L::ToolResult generic_tool_result(const Json& content) {
    if (content.is_string()) return result_of_text(content.get<std::string>());
    // Content without text items, or with an empty list of them, falls through and is stored as
    // the raw JSON.
    if (auto texts = read_tool_result_text_items(content); texts && !texts->empty()) {
        std::string joined;
        for (std::size_t i = 0; i < texts->size(); ++i) {
            if (i) joined += "\n\n";
            joined += (*texts)[i];
        }
        // The kind is decided on the joined text, not per item; items "a" and "b" become one
        // Markdown text with a blank line between them.
        return result_of_text(joined);
    }
    return L::ToolResult{L::ToolResultValueType::Json, content};
}

}  // namespace orvanta::executors::claude
