/*
 * Reads a tool call from JSON into a typed variant and writes it back in one uniform form. Reading
 * goes from the name to a ToolKind and then to the fields of that tool's input; a decoding error
 * on the way makes read_from keep the call's members as Unknown instead. Writing uses the held
 * alternative's index to find the name and write_input to rebuild the input. The enum, the variant
 * and the table of written names must therefore share one order, of which the compiler checks the
 * first two. Apart from this, read_amp_bash_result recognises shell output that comes wrapped in a
 * JSON object.
 */
#include "executors/agents/claude/tool_data.hpp"

#include <array>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <variant>

#include "executors/logs/json_fields.hpp"

namespace orvanta::executors::claude {

namespace f = logs::fields;
using namespace tools;

namespace {

// The known tools, in the order of ClaudeToolData::Variant's alternatives, so that a
// held value's index() is its kind.
enum class ToolKind : std::size_t {
    TodoWrite, Task, Glob, LS, Read, Bash, Grep, ExitPlanMode, Edit, MultiEdit, Write,
    NotebookEdit, WebFetch, WebSearch, Oracle, Mermaid, CodebaseSearchAgent, UndoEdit, TodoRead,
};
constexpr std::size_t kKnownTools = static_cast<std::size_t>(ToolKind::TodoRead) + 1;

// True when the variant's alternative at the position of kind K is the type T.
template <ToolKind K, class T>
constexpr bool holds_at =
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(K), ClaudeToolData::Variant>, T>;
// Reordering the variant or the enum alone stops the build here. The strings of kWrittenNames are
// not covered by this check and must be moved by hand, or calls would be written under another
// tool's name.
static_assert(holds_at<ToolKind::TodoWrite, TodoWrite> && holds_at<ToolKind::Task, Task> &&
              holds_at<ToolKind::Glob, Glob> && holds_at<ToolKind::LS, LS> && holds_at<ToolKind::Read, Read> &&
              holds_at<ToolKind::Bash, Bash> && holds_at<ToolKind::Grep, Grep> &&
              holds_at<ToolKind::ExitPlanMode, ExitPlanMode> && holds_at<ToolKind::Edit, Edit> &&
              holds_at<ToolKind::MultiEdit, MultiEdit> && holds_at<ToolKind::Write, Write> &&
              holds_at<ToolKind::NotebookEdit, NotebookEdit> && holds_at<ToolKind::WebFetch, WebFetch> &&
              holds_at<ToolKind::WebSearch, WebSearch> && holds_at<ToolKind::Oracle, Oracle> &&
              holds_at<ToolKind::Mermaid, Mermaid> && holds_at<ToolKind::CodebaseSearchAgent, CodebaseSearchAgent> &&
              holds_at<ToolKind::UndoEdit, UndoEdit> && holds_at<ToolKind::TodoRead, TodoRead>);
// With positions 0 to 18 taken by the known tools, Unknown is left at 19. That is past the end of
// kWrittenNames, so code that looks up a name by index has to deal with Unknown first.
static_assert(std::variant_size_v<ClaudeToolData::Variant> == kKnownTools + 1, "every tool but Unknown has a kind");

// The name each kind is written with, indexed by kind.
constexpr std::array<std::string_view, kKnownTools> kWrittenNames{
    "TodoWrite", "Task",      "Glob",      "LS",     "Read",    "Bash",     "Grep",
    "ExitPlanMode", "Edit",   "MultiEdit", "Write",  "NotebookEdit", "WebFetch", "WebSearch",
    "Oracle",    "Mermaid",   "CodebaseSearchAgent", "UndoEdit", "TodoRead"};

struct NameEntry {
    std::string_view name;
    ToolKind kind;
};

// Every accepted name and the tool it stands for: the written name, then the other
// spellings agents use.
constexpr std::array<NameEntry, 39> kAcceptedNames{{
    {"TodoWrite", ToolKind::TodoWrite}, {"todo_write", ToolKind::TodoWrite},
    {"Task", ToolKind::Task}, {"task", ToolKind::Task},
    {"Glob", ToolKind::Glob}, {"glob", ToolKind::Glob},
    {"LS", ToolKind::LS}, {"ls", ToolKind::LS}, {"list_directory", ToolKind::LS},
    {"Read", ToolKind::Read}, {"read", ToolKind::Read},
    {"Bash", ToolKind::Bash}, {"bash", ToolKind::Bash},
    {"Grep", ToolKind::Grep}, {"grep", ToolKind::Grep},
    {"ExitPlanMode", ToolKind::ExitPlanMode},
    {"Edit", ToolKind::Edit}, {"edit_file", ToolKind::Edit},
    {"MultiEdit", ToolKind::MultiEdit}, {"multi_edit", ToolKind::MultiEdit},
    {"Write", ToolKind::Write}, {"create_file", ToolKind::Write}, {"write_file", ToolKind::Write},
    {"NotebookEdit", ToolKind::NotebookEdit}, {"notebook_edit", ToolKind::NotebookEdit},
    {"WebFetch", ToolKind::WebFetch}, {"read_web_page", ToolKind::WebFetch},
    {"WebSearch", ToolKind::WebSearch}, {"web_search", ToolKind::WebSearch},
    {"Oracle", ToolKind::Oracle}, {"oracle", ToolKind::Oracle},
    {"Mermaid", ToolKind::Mermaid}, {"mermaid", ToolKind::Mermaid},
    {"CodebaseSearchAgent", ToolKind::CodebaseSearchAgent}, {"codebase_search_agent", ToolKind::CodebaseSearchAgent},
    {"UndoEdit", ToolKind::UndoEdit}, {"undo_edit", ToolKind::UndoEdit},
    {"TodoRead", ToolKind::TodoRead}, {"todo_read", ToolKind::TodoRead},
}};

// Matches exactly and by case: "Read" and "read" are found, "READ" is not. No match is no error
// here; read_from turns it into one and keeps the call as Unknown.
std::optional<ToolKind> tool_kind(std::string_view name) {
    for (const auto& e : kAcceptedNames)
        if (e.name == name) return e.kind;
    return std::nullopt;
}

// One field of an input: its key or exactly one of its aliases.
const Json* pick(const Json& obj, std::string_view key, std::initializer_list<std::string_view> aliases = {}) {
    // A key whose value is null still counts as found; the callers decide what null means.
    const Json* found = f::member(obj, key);
    for (auto a : aliases) {
        if (const Json* v = f::member(obj, a)) {
            // Two spellings of one field are refused even when their values agree: a Read input
            // with both "file_path" and "path" fails here, and the call ends as Unknown. The
            // message names the main key, whichever spellings were used.
            if (found) utils::json::throw_data_error("duplicate field `" + std::string(key) + "`");
            found = v;
        }
    }
    return found;
}

// Only an absent field is reported as missing. A null one counts as present and is handed to
// as_string, unlike in opt_text, where null means absent.
std::string req_text(const Json& obj, std::string_view key, std::initializer_list<std::string_view> aliases = {}) {
    const Json* v = pick(obj, key, aliases);
    if (!v) f::missing(key);
    return f::as_string(*v);
}

std::optional<std::string> opt_text(const Json& obj, std::string_view key,
                                    std::initializer_list<std::string_view> aliases = {}) {
    const Json* v = pick(obj, key, aliases);
    // Absent and null are the same from here on, and both are written back as null. An empty
    // string remains a value.
    if (!v || v->is_null()) return std::nullopt;
    return f::as_string(*v);
}

// Zero remains a value, distinct from an absent field.
std::optional<std::uint32_t> opt_u32(const Json& obj, std::string_view key) {
    const Json* v = pick(obj, key);
    if (!v || v->is_null()) return std::nullopt;
    return f::as_integer<std::uint32_t>(*v);
}

std::optional<std::vector<std::string>> opt_text_list(const Json& obj, std::string_view key) {
    const Json* v = pick(obj, key);
    if (!v || v->is_null()) return std::nullopt;
    // An empty array gives an empty list, not an absent one. There is no partial result: an
    // element that as_string refuses fails the whole field.
    if (!v->is_array()) utils::json::throw_invalid_type(*v, "a sequence");
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& e : *v) out.push_back(f::as_string(e));
    return out;
}

// Used for the input itself and again for each item of a list. A Json object holds one value per
// key, so repeated keys can only be found through the context of the parse. The result is the
// argument itself, not a copy, and lives only as long as it does.
const Json& input_object(const Json& v, const ReadContext& ctx) {
    f::require_object(v, "a map");
    ctx.check_unique(v);
    return v;
}

// Both texts may be absent without an error; action_type_for_tool then makes no hunk of the item.
ClaudeEditItem read_edit_item(const Json& v, const ReadContext& ctx) {
    const Json& o = input_object(v, ctx);
    return ClaudeEditItem{opt_text(o, "old_string"), opt_text(o, "new_string")};
}

ClaudeTodoItem read_todo_item(const Json& v, const ReadContext& ctx) {
    const Json& o = input_object(v, ctx);
    ClaudeTodoItem t;
    t.id = opt_text(o, "id");
    // Content and status are required, so one item without them fails its list and with it the
    // typed reading of the whole call.
    t.content = req_text(o, "content");
    t.status = req_text(o, "status");
    t.priority = opt_text(o, "priority");
    return t;
}

// Reads a required array by calling the given reader on each element in order; the first error
// ends it. An empty array is accepted, an absent or null field is not. In this template Read names
// the reader's type and hides the tool of that name.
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

// Takes only the fields named here. Other keys in the input cause no error but are not kept, so a
// Bash input {"command":"ls","x":1} is written back without "x". Errors are left to read_from to
// catch.
ClaudeToolData::Variant read_input(ToolKind tool, const Json& v, const ReadContext& ctx) {
    const Json& o = input_object(v, ctx);
    switch (tool) {
    case ToolKind::TodoWrite:
        return TodoWrite{req_list<ClaudeTodoItem>(o, "todos", ctx, read_todo_item)};
    case ToolKind::Task:
        return Task{opt_text(o, "subagent_type"), opt_text(o, "description"), opt_text(o, "prompt")};
    case ToolKind::Glob: {
        Glob g;
        g.pattern = req_text(o, "pattern", {"filePattern"});
        g.path = opt_text(o, "path");
        g.limit = opt_u32(o, "limit");
        return g;
    }
    case ToolKind::LS:
        return LS{req_text(o, "path")};
    case ToolKind::Read:
        return Read{req_text(o, "file_path", {"path"})};
    case ToolKind::Bash: {
        Bash b;
        // Any one of the three spellings serves; the call is written back with "command".
        b.command = req_text(o, "command", {"cmd", "command_line"});
        b.description = opt_text(o, "description");
        return b;
    }
    case ToolKind::Grep: {
        Grep g;
        g.pattern = req_text(o, "pattern");
        g.output_mode = opt_text(o, "output_mode");
        g.path = opt_text(o, "path");
        return g;
    }
    case ToolKind::ExitPlanMode:
        return ExitPlanMode{req_text(o, "plan")};
    case ToolKind::Edit: {
        Edit e;
        e.file_path = req_text(o, "file_path", {"path"});
        // The short spellings are accepted for a single edit; the items of a MultiEdit are read by
        // read_edit_item, which knows only the long ones.
        e.old_string = opt_text(o, "old_string", {"old_str"});
        e.new_string = opt_text(o, "new_string", {"new_str"});
        return e;
    }
    case ToolKind::MultiEdit: {
        MultiEdit m;
        m.file_path = req_text(o, "file_path", {"path"});
        m.edits = req_list<ClaudeEditItem>(o, "edits", ctx, read_edit_item);
        return m;
    }
    case ToolKind::Write: {
        Write w;
        w.file_path = req_text(o, "file_path", {"path"});
        w.content = req_text(o, "content");
        return w;
    }
    case ToolKind::NotebookEdit: {
        NotebookEdit n;
        n.notebook_path = req_text(o, "notebook_path");
        n.new_source = req_text(o, "new_source");
        // The mode is required here, whereas the cell may be left out.
        n.edit_mode = req_text(o, "edit_mode");
        n.cell_id = opt_text(o, "cell_id");
        return n;
    }
    case ToolKind::WebFetch: {
        WebFetch w;
        w.url = req_text(o, "url");
        w.prompt = opt_text(o, "prompt");
        return w;
    }
    case ToolKind::WebSearch: {
        WebSearch w;
        w.query = req_text(o, "query");
        w.num_results = opt_u32(o, "num_results");
        return w;
    }
    case ToolKind::Oracle: {
        Oracle r;
        r.task = opt_text(o, "task");
        r.files = opt_text_list(o, "files");
        r.context = opt_text(o, "context");
        return r;
    }
    case ToolKind::Mermaid:
        return Mermaid{req_text(o, "code")};
    case ToolKind::CodebaseSearchAgent: {
        CodebaseSearchAgent c;
        c.query = opt_text(o, "query");
        c.path = opt_text(o, "path");
        c.include = opt_text_list(o, "include");
        c.exclude = opt_text_list(o, "exclude");
        c.limit = opt_u32(o, "limit");
        return c;
    }
    case ToolKind::UndoEdit: {
        UndoEdit u;
        // The main key is "path" here and "file_path" the alias, the reverse of the file tools
        // above, so write_input writes "path" for this tool.
        u.path = opt_text(o, "path", {"file_path"});
        u.steps = opt_u32(o, "steps");
        return u;
    }
    // Has no fields to read, but its input must still be an object, as checked at the top. The
    // return after the switch serves this case.
    case ToolKind::TodoRead:
        break;
    }
    return TodoRead{};
}

using f::or_null;

// Builds the input with the main keys, whatever spelling was read, and writes absent optional
// fields as null rather than leaving them out. A call {"name":"bash","input":{"cmd":"ls"}} thus
// comes back as name "Bash" and input {"command":"ls","description":null}.
Json write_input(const ClaudeToolData::Variant& v) {
    Json j = f::object();
    std::visit(
        [&j](const auto& in) {
            using T = std::decay_t<decltype(in)>;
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

// Claims no keys, so an Unknown read this way keeps all members of the object.
ClaudeToolData ClaudeToolData::read(const Json& object, const ReadContext& ctx) { return read_from(object, {}, ctx); }

// Reads a call whose members may sit in a larger object. The claimed keys are those the caller
// handles itself: they are left out of an Unknown and play no part when the call is read as a
// known tool.
ClaudeToolData ClaudeToolData::read_from(const Json& source, std::initializer_list<std::string_view> claimed,
                                         const ReadContext& ctx) {
    // Stands before the try so that this error reaches the caller: without an object there are no
    // members to keep as Unknown.
    if (!source.is_object())
        utils::json::throw_data_error("data did not match any variant of untagged enum ClaudeToolData");
    try {
        ctx.check_unique(source);
        const Json* name = f::member(source, "name");
        const Json* input = f::member(source, "input");
        if (!name) f::missing("name");
        if (!input) f::missing("input");
        // Has to come before get_ref below, which throws an error of the JSON library's own on
        // another type, and the handler here catches only DecodeError.
        if (!name->is_string()) utils::json::throw_invalid_type(*name, "a tool name");
        const auto tool = tool_kind(name->get_ref<const std::string&>());
        if (!tool) utils::json::throw_data_error("unknown tool");
        // A known name is not enough: {"name":"Bash","input":{}} lacks the command, so it becomes
        // Unknown. Its name is kept, and get_name still gives "Bash".
        return ClaudeToolData(read_input(*tool, *input, ctx));
    } catch (const utils::json::DecodeError&) {
        // The named form failed for whatever cause: keep the call as it came.
        Unknown u;
        for (const auto& [k, v] : source.get_ref<const Json::object_t&>()) {
            bool skip = false;
            // With "id" claimed, {"id":1,"name":"x"} leaves only "name" in the Unknown, so
            // write_into does not write the caller's "id" a second time.
            for (auto c : claimed) skip = skip || k == c;
            if (!skip) u.members[k] = v;
        }
        return ClaudeToolData(std::move(u));
    }
}

// The view points into this object when the call is Unknown, so it must not outlive the object or
// a change to it. For known tools it points to a constant string and is the written name, not the
// spelling that was read.
std::string_view ClaudeToolData::get_name() const {
    if (const auto* u = std::get_if<Unknown>(&v_)) {
        if (const Json* name = f::member(u->members, "name"); name && name->is_string())
            return name->get_ref<const std::string&>();
        // Covers both a missing name and one that is not a string.
        return "unknown";
    }
    return kWrittenNames[v_.index()];
}

// Adds to the caller's object and leaves its other keys alone, but replaces those of the same
// name. An Unknown puts its members back at the top level as they were read; a known tool sets
// just "name" and "input".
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

Json ClaudeToolData::input() const {
    if (const auto* u = std::get_if<Unknown>(&v_)) {
        // Gives a copy, so the caller may move from it. An explicit null and a missing input look
        // the same to the caller.
        if (const Json* in = f::member(u->members, "input")) return *in;
        return nullptr;
    }
    // Rebuilt from the typed fields, so it may differ from the input that was read: aliases are
    // replaced and unread keys are gone.
    return write_input(v_);
}

// Both keys are written even when absent, as null, which read_edit_item reads back as absent.
Json edit_item_to_json(const ClaudeEditItem& item) {
    Json j = f::object();
    j["old_string"] = or_null(item.old_string);
    j["new_string"] = or_null(item.new_string);
    return j;
}

Json todo_item_to_json(const ClaudeTodoItem& item) {
    Json j = f::object();
    // Only the id and the priority can be null here; read_todo_item requires the other two.
    j["id"] = or_null(item.id);
    j["content"] = item.content;
    j["status"] = item.status;
    j["priority"] = or_null(item.priority);
    return j;
}

// Gives a result only for a JSON object with an integer "exitCode"; otherwise it gives nothing and
// bash_result shows the text as it is. Commands may print JSON of their own, so a text that does
// not fit is ordinary output, not an error.
std::optional<AmpBashResult> read_amp_bash_result(std::string_view text) {
    // Cheap refusal of the common case: plain command output.
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    // Blank text and text whose first other character is not a brace are turned away without a
    // parse.
    if (i == text.size() || text[i] != '{') return std::nullopt;
    try {
        const ParsedJson parsed = parse_json_line(text);
        // The context points to the local parse result, which therefore has to stay alive while
        // the fields are read.
        const ReadContext ctx{&parsed};
        const Json& o = parsed.value;
        if (!o.is_object()) return std::nullopt;
        ctx.check_unique(o);
        AmpBashResult r;
        // A missing output leaves the text at its default and does not refuse the result; one that
        // as_string rejects does.
        if (const Json* out = f::member(o, "output")) r.output = f::as_string(*out);
        const Json* code = f::member(o, "exitCode");
        // The exit code is what marks the wrapper: {"output":"x"} alone is treated as something
        // the command printed.
        if (!code) return std::nullopt;
        r.exit_code = f::as_integer<std::int32_t>(*code);
        return r;
    } catch (const JsonSyntaxError&) {
        return std::nullopt;
    } catch (const utils::json::DecodeError&) {
        // Repeated keys and values of the wrong type end here, with the same outcome as text that
        // is not JSON.
        return std::nullopt;
    }
}

}  // namespace orvanta::executors::claude
