/*
 * Turns a JSON tool call with "name" and "input" into a typed variant and back. Reading looks the
 * name up to get a tool number, checks the input object and fills the matching struct. If that
 * raises a DecodeError, the call's members are kept raw as Unknown, so it can still be written
 * out. The tool number ties together the name tables, the switch in read_input and the order of
 * the variant's alternatives, so these must change together. Writing uses one fixed spelling per
 * tool and field, whichever alias was read. A separate reader at the end recognises command
 * results wrapped in a JSON object.
 */
#include "executors/executors/claude/tool_data.hpp"

#include <array>
#include <initializer_list>
#include <utility>

#include "executors/logs/utils/json_fields.hpp"

namespace orvanta::executors::claude {

namespace f = logs::fields;
using namespace tools;

namespace {

// Indexed with the variant's index() when a name is written, so a position here must equal the
// alternative's position in ClaudeToolData::Variant; index 5 gives "Bash". Unknown has no entry,
// so get_name and write_into deal with it before they index.
constexpr std::array<std::string_view, 19> kWrittenNames{
    "TodoWrite", "Task",      "Glob",      "LS",     "Read",    "Bash",     "Grep",
    "ExitPlanMode", "Edit",   "MultiEdit", "Write",  "NotebookEdit", "WebFetch", "WebSearch",
    "Oracle",    "Mermaid",   "CodebaseSearchAgent", "UndoEdit", "TodoRead"};

struct NameEntry {
    std::string_view name;
    std::size_t index;
};

// Every accepted name and the tool it stands for (the 19 written names first).
constexpr std::array<NameEntry, 39> kAcceptedNames{{
    {"TodoWrite", 0},  {"Task", 1},        {"Glob", 2},          {"LS", 3},
    {"Read", 4},       {"Bash", 5},        {"Grep", 6},          {"ExitPlanMode", 7},
    {"Edit", 8},       {"MultiEdit", 9},   {"Write", 10},        {"NotebookEdit", 11},
    {"WebFetch", 12},  {"WebSearch", 13},  {"Oracle", 14},       {"Mermaid", 15},
    {"CodebaseSearchAgent", 16},           {"UndoEdit", 17},     {"TodoRead", 18},
    {"todo_write", 0}, {"task", 1},        {"glob", 2},          {"ls", 3},
    {"list_directory", 3},                 {"read", 4},          {"bash", 5},
    {"grep", 6},       {"edit_file", 8},   {"multi_edit", 9},    {"create_file", 10},
    {"write_file", 10}, {"notebook_edit", 11},                   {"read_web_page", 12},
    {"web_search", 13}, {"oracle", 14},    {"mermaid", 15},      {"codebase_search_agent", 16},
    {"undo_edit", 17}, {"todo_read", 18},
}};

// Spelling and case must match exactly, so "BASH" finds nothing. An empty result makes read_from
// fall back to Unknown.
std::optional<std::size_t> tool_index(std::string_view name) {
    for (const auto& e : kAcceptedNames)
        if (e.name == name) return e.index;
    return std::nullopt;
}

// One field of an input: its key or exactly one of its aliases.
const Json* pick(const Json& obj, std::string_view key, std::initializer_list<std::string_view> aliases = {}) {
    const Json* found = f::member(obj, key);
    for (auto a : aliases) {
        if (const Json* v = f::member(obj, a)) {
            // Two spellings of one field in the same object are refused even when their values are
            // equal. The message names the main key: "cmd" together with "command_line" is
            // reported as a duplicate of `command`.
            if (found) utils::json::throw_data_error("duplicate field `" + std::string(key) + "`");
            found = v;
        }
    }
    return found;
}

// Null is not treated as absent here; it goes on to as_string like any other value. The
// dereference depends on f::missing not returning.
std::string req_text(const Json& obj, std::string_view key, std::initializer_list<std::string_view> aliases = {}) {
    const Json* v = pick(obj, key, aliases);
    if (!v) f::missing(key);
    return f::as_string(*v);
}

// Absent and null both give nullopt, while an empty string stays a present value.
std::optional<std::string> opt_text(const Json& obj, std::string_view key,
                                    std::initializer_list<std::string_view> aliases = {}) {
    const Json* v = pick(obj, key, aliases);
    if (!v || v->is_null()) return std::nullopt;
    return f::as_string(*v);
}

// Takes no aliases, since none of the numeric fields read here has a second spelling. Null counts
// as absent, as in opt_text.
std::optional<std::uint32_t> opt_u32(const Json& obj, std::string_view key) {
    const Json* v = pick(obj, key);
    if (!v || v->is_null()) return std::nullopt;
    return f::as_integer<std::uint32_t>(*v);
}

std::optional<std::vector<std::string>> opt_text_list(const Json& obj, std::string_view key) {
    const Json* v = pick(obj, key);
    if (!v || v->is_null()) return std::nullopt;
    // Null has been handled above, so this turns away single values too: "files": "a.txt" is not
    // read as a list of one.
    if (!v->is_array()) utils::json::throw_invalid_type(*v, "a sequence");
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& e : *v) out.push_back(f::as_string(e));
    return out;
}

// Hands back the same object it was given, so the reference lives only as long as the caller's
// value. It is called for the input and again for each nested item, because check_unique is given
// one object at a time.
const Json& input_object(const Json& v, const ReadContext& ctx) {
    f::require_object(v, "a map");
    ctx.check_unique(v);
    return v;
}

// Both strings are optional, so an empty object is a valid edit item.
ClaudeEditItem read_edit_item(const Json& v, const ReadContext& ctx) {
    const Json& o = input_object(v, ctx);
    return ClaudeEditItem{opt_text(o, "old_string"), opt_text(o, "new_string")};
}

// Only content and status are required. Both are kept as free text, with no check against a set of
// known values.
ClaudeTodoItem read_todo_item(const Json& v, const ReadContext& ctx) {
    const Json& o = input_object(v, ctx);
    ClaudeTodoItem t;
    t.id = opt_text(o, "id");
    t.content = req_text(o, "content");
    t.status = req_text(o, "status");
    t.priority = opt_text(o, "priority");
    return t;
}

template <class T, class Read>
std::vector<T> req_list(const Json& obj, std::string_view key, const ReadContext& ctx, Read read) {
    const Json* v = pick(obj, key);
    if (!v) f::missing(key);
    if (!v->is_array()) utils::json::throw_invalid_type(*v, "a sequence");
    std::vector<T> out;
    out.reserve(v->size());
    for (const auto& e : *v) out.push_back(read(e, ctx));
    return out;
}

// Expects a tool number from tool_index, 0 to 18. Members that the chosen case does not ask for
// are dropped and will not appear when the call is written again.
ClaudeToolData::Variant read_input(std::size_t tool, const Json& v, const ReadContext& ctx) {
    const Json& o = input_object(v, ctx);
    switch (tool) {
    case 0:
        return TodoWrite{req_list<ClaudeTodoItem>(o, "todos", ctx, read_todo_item)};
    case 1:
        return Task{opt_text(o, "subagent_type"), opt_text(o, "description"), opt_text(o, "prompt")};
    case 2: {
        Glob g;
        g.pattern = req_text(o, "pattern", {"filePattern"});
        g.path = opt_text(o, "path");
        g.limit = opt_u32(o, "limit");
        return g;
    }
    case 3:
        return LS{req_text(o, "path")};
    case 4:
        return Read{req_text(o, "file_path", {"path"})};
    case 5: {
        Bash b;
        // Three spellings lead to one field: {"cmd": "ls"} sets command to "ls", and write_input
        // later emits it under "command".
        b.command = req_text(o, "command", {"cmd", "command_line"});
        b.description = opt_text(o, "description");
        return b;
    }
    case 6: {
        Grep g;
        g.pattern = req_text(o, "pattern");
        g.output_mode = opt_text(o, "output_mode");
        g.path = opt_text(o, "path");
        return g;
    }
    case 7:
        return ExitPlanMode{req_text(o, "plan")};
    case 8: {
        Edit e;
        e.file_path = req_text(o, "file_path", {"path"});
        e.old_string = opt_text(o, "old_string", {"old_str"});
        e.new_string = opt_text(o, "new_string", {"new_str"});
        return e;
    }
    case 9: {
        MultiEdit m;
        m.file_path = req_text(o, "file_path", {"path"});
        m.edits = req_list<ClaudeEditItem>(o, "edits", ctx, read_edit_item);
        return m;
    }
    case 10: {
        Write w;
        w.file_path = req_text(o, "file_path", {"path"});
        w.content = req_text(o, "content");
        return w;
    }
    case 11: {
        NotebookEdit n;
        n.notebook_path = req_text(o, "notebook_path");
        n.new_source = req_text(o, "new_source");
        n.edit_mode = req_text(o, "edit_mode");
        n.cell_id = opt_text(o, "cell_id");
        return n;
    }
    case 12: {
        WebFetch w;
        w.url = req_text(o, "url");
        w.prompt = opt_text(o, "prompt");
        return w;
    }
    case 13: {
        WebSearch w;
        w.query = req_text(o, "query");
        w.num_results = opt_u32(o, "num_results");
        return w;
    }
    case 14: {
        Oracle r;
        r.task = opt_text(o, "task");
        r.files = opt_text_list(o, "files");
        r.context = opt_text(o, "context");
        return r;
    }
    case 15:
        return Mermaid{req_text(o, "code")};
    case 16: {
        CodebaseSearchAgent c;
        c.query = opt_text(o, "query");
        c.path = opt_text(o, "path");
        c.include = opt_text_list(o, "include");
        c.exclude = opt_text_list(o, "exclude");
        c.limit = opt_u32(o, "limit");
        return c;
    }
    case 17: {
        UndoEdit u;
        // Here "path" is the main key and "file_path" the alias, the reverse of Read, Edit,
        // MultiEdit and Write. The main key decides which spelling is written back.
        u.path = opt_text(o, "path", {"file_path"});
        u.steps = opt_u32(o, "steps");
        return u;
    }
    default:
        return TodoRead{};
    }
}

using f::or_null;

Json write_input(const ClaudeToolData::Variant& v) {
    Json j = f::object();
    std::visit(
        [&j](const auto& in) {
            using T = std::decay_t<decltype(in)>;
            // The test has to be made at compile time: the lambda is instantiated for each
            // alternative, and a branch naming fields which that type lacks would not compile
            // under a plain if.
            if constexpr (std::is_same_v<T, TodoWrite>) {
                Json todos = Json::array();
                for (const auto& t : in.todos) todos.push_back(todo_item_to_json(t));
                j["todos"] = std::move(todos);
            } else if constexpr (std::is_same_v<T, Task>) {
                j["subagent_type"] = or_null(in.subagent_type);
                j["description"] = or_null(in.description);
                j["prompt"] = or_null(in.prompt);
            } else if constexpr (std::is_same_v<T, Glob>) {
                j["pattern"] = in.pattern;
                j["path"] = or_null(in.path);
                j["limit"] = or_null(in.limit);
            } else if constexpr (std::is_same_v<T, LS>) {
                j["path"] = in.path;
            } else if constexpr (std::is_same_v<T, Read>) {
                j["file_path"] = in.file_path;
            } else if constexpr (std::is_same_v<T, Bash>) {
                j["command"] = in.command;
                j["description"] = or_null(in.description);
            } else if constexpr (std::is_same_v<T, Grep>) {
                j["pattern"] = in.pattern;
                j["output_mode"] = or_null(in.output_mode);
                j["path"] = or_null(in.path);
            } else if constexpr (std::is_same_v<T, ExitPlanMode>) {
                j["plan"] = in.plan;
            } else if constexpr (std::is_same_v<T, Edit>) {
                j["file_path"] = in.file_path;
                j["old_string"] = or_null(in.old_string);
                j["new_string"] = or_null(in.new_string);
            } else if constexpr (std::is_same_v<T, MultiEdit>) {
                j["file_path"] = in.file_path;
                Json edits = Json::array();
                for (const auto& e : in.edits) edits.push_back(edit_item_to_json(e));
                j["edits"] = std::move(edits);
            } else if constexpr (std::is_same_v<T, Write>) {
                j["file_path"] = in.file_path;
                j["content"] = in.content;
            } else if constexpr (std::is_same_v<T, NotebookEdit>) {
                j["notebook_path"] = in.notebook_path;
                j["new_source"] = in.new_source;
                j["edit_mode"] = in.edit_mode;
                j["cell_id"] = or_null(in.cell_id);
            } else if constexpr (std::is_same_v<T, WebFetch>) {
                j["url"] = in.url;
                j["prompt"] = or_null(in.prompt);
            } else if constexpr (std::is_same_v<T, WebSearch>) {
                j["query"] = in.query;
                j["num_results"] = or_null(in.num_results);
            } else if constexpr (std::is_same_v<T, Oracle>) {
                j["task"] = or_null(in.task);
                j["files"] = or_null(in.files);
                j["context"] = or_null(in.context);
            } else if constexpr (std::is_same_v<T, Mermaid>) {
                j["code"] = in.code;
            } else if constexpr (std::is_same_v<T, CodebaseSearchAgent>) {
                j["query"] = or_null(in.query);
                j["path"] = or_null(in.path);
                j["include"] = or_null(in.include);
                j["exclude"] = or_null(in.exclude);
                j["limit"] = or_null(in.limit);
            } else if constexpr (std::is_same_v<T, UndoEdit>) {
                j["path"] = or_null(in.path);
                j["steps"] = or_null(in.steps);
            }
        },
        v);
    return j;
}

}  // namespace

// No names are claimed, so an Unknown result keeps every member.
ClaudeToolData ClaudeToolData::read(const Json& object, const ReadContext& ctx) { return read_from(object, {}, ctx); }

// The claimed names are members the caller handles itself, and they matter only for the Unknown
// copy. With "type" claimed, {"type": "tool_use", "name": "x", "input": {}} becomes an Unknown
// that holds just name and input.
ClaudeToolData ClaudeToolData::read_from(const Json& source, std::initializer_list<std::string_view> claimed,
                                         const ReadContext& ctx) {
    // Thrown outside the try block, so a source that is not an object reaches the caller as an
    // error. It has no members that an Unknown could keep.
    if (!source.is_object())
        utils::json::throw_data_error("data did not match any variant of untagged enum ClaudeToolData");
    try {
        ctx.check_unique(source);
        const Json* name = f::member(source, "name");
        const Json* input = f::member(source, "input");
        if (!name) f::missing("name");
        if (!input) f::missing("input");
        if (!name->is_string()) utils::json::throw_invalid_type(*name, "a tool name");
        const auto tool = tool_index(name->get_ref<const std::string&>());
        if (!tool) utils::json::throw_data_error("unknown tool");
        return ClaudeToolData(read_input(*tool, *input, ctx));
    } catch (const utils::json::DecodeError&) {
        // The named form failed for whatever cause: keep the call as it came.
        Unknown u;
        for (const auto& [k, v] : source.get_ref<const Json::object_t&>()) {
            bool skip = false;
            for (auto c : claimed) skip = skip || k == c;
            if (!skip) u.members[k] = v;
        }
        return ClaudeToolData(std::move(u));
    }
}

// The view points either at a constant or into this object's stored members, so it must not
// outlive the object. A known tool gives its fixed name, so "bash" comes back as "Bash". An
// Unknown gives the name as it came: {"name": "read", "input": {}} lacks file_path and yields
// "read".
std::string_view ClaudeToolData::get_name() const {
    if (const auto* u = std::get_if<Unknown>(&v_)) {
        if (const Json* name = f::member(u->members, "name"); name && name->is_string())
            return name->get_ref<const std::string&>();
        // Reached when the name is absent, is not a string, or was claimed by the caller of
        // read_from.
        return "unknown";
    }
    return kWrittenNames[v_.index()];
}

// Adds to an object that may already hold the caller's members and replaces those with the same
// key. Because read_from leaves claimed names out of Unknown, the loop does not write over them.
void ClaudeToolData::write_into(Json& object) const {
    if (const auto* u = std::get_if<Unknown>(&v_)) {
        for (const auto& [k, val] : u->members.items()) object[k] = val;
        return;
    }
    object["name"] = kWrittenNames[v_.index()];
    object["input"] = write_input(v_);
}

Json ClaudeToolData::to_json() const {
    Json j = f::object();
    write_into(j);
    return j;
}

// A known tool's input is rebuilt from its struct, so aliases and ignored members are gone. An
// Unknown returns the raw value, and the nullptr for a missing one becomes JSON null.
Json ClaudeToolData::input() const {
    if (const auto* u = std::get_if<Unknown>(&v_)) {
        if (const Json* in = f::member(u->members, "input")) return *in;
        return nullptr;
    }
    return write_input(v_);
}

Json edit_item_to_json(const ClaudeEditItem& item) {
    Json j = f::object();
    j["old_string"] = or_null(item.old_string);
    j["new_string"] = or_null(item.new_string);
    return j;
}

Json todo_item_to_json(const ClaudeTodoItem& item) {
    Json j = f::object();
    j["id"] = or_null(item.id);
    j["content"] = item.content;
    j["status"] = item.status;
    j["priority"] = or_null(item.priority);
    return j;
}

// Gives a result only for an object with an integer "exitCode"; "output" may be absent. {"output":
// "hi", "exitCode": 0} sets output to "hi" and exit_code to 0. Syntax errors and wrong field types
// both end as nullopt, so text that merely starts with a brace is not a failure.
std::optional<AmpBashResult> read_amp_bash_result(std::string_view text) {
    // Cheap refusal of the common case: plain command output.
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    if (i == text.size() || text[i] != '{') return std::nullopt;
    try {
        const ParsedJson parsed = parse_json_line(text);
        // The context keeps a pointer to parsed, so parsed must be declared first and stay alive
        // while the context is used.
        const ReadContext ctx{&parsed};
        const Json& o = parsed.value;
        if (!o.is_object()) return std::nullopt;
        ctx.check_unique(o);
        AmpBashResult r;
        if (const Json* out = f::member(o, "output")) r.output = f::as_string(*out);
        const Json* code = f::member(o, "exitCode");
        // A command may print a JSON object of its own; without this key it is not taken for a
        // wrapped result.
        if (!code) return std::nullopt;
        r.exit_code = f::as_integer<std::int32_t>(*code);
        return r;
    } catch (const JsonSyntaxError&) {
        return std::nullopt;
    } catch (const utils::json::DecodeError&) {
        return std::nullopt;
    }
}

}  // namespace orvanta::executors::claude
