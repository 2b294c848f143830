/*
 * Decodes the JSON of share lines into plain structs and turns a tool call's name and state into
 * an action to show. read_envelope comes first and leaves the content undecoded; classify_key then
 * tells from the key whether read_message or read_part fits it. read_part descends through
 * read_state into read_tool_input. derive_action_type takes such a state, writes its input back to
 * JSON and has read_action_tool sort it by tool name. A known member of the wrong kind throws out
 * of the whole record, so no half-read struct reaches a caller; of the functions here, only
 * derive_action_type catches that error.
 */
#include "executors/agents/opencode/records.hpp"


#include "executors/json_line.hpp"
#include "executors/logs/json_fields.hpp"
#include "utils/path.hpp"

namespace orvanta::executors::opencode {

namespace f = logs::fields;

namespace {

// Reports bad data by throwing. It is not marked as never returning, so a non-void function that
// ends in a call to it still needs a return statement.
void fail(std::string message) { utils::json::throw_data_error(std::move(message)); }

// Parses `text` whole; a member given twice at the top level fails, deeper ones keep
// the last value.
Json parse_top_level_unique(std::string_view text) {
    executors::ParsedJson parsed;
    try {
        parsed = executors::parse_json_line(text);
    } catch (const executors::JsonSyntaxError&) {
        // Turns the parser's own exception into the decode error that the other readers throw, so
        // callers have one type to catch.
        fail("the text is not one JSON value");
    }
    // Has to run before the move below, while `parsed` still holds its value. A line such as
    // {"key":"a","key":"b"} is refused here.
    if (parsed.has_duplicate_member(parsed.value)) fail("a member is given twice");
    return std::move(parsed.value);
}

std::optional<std::vector<TodoInfo>> opt_todos(const Json& obj) {
    const Json* v = f::optional(obj, "todos");
    // No list and an empty list stay apart: the first gives nullopt, "[]" gives an engaged, empty
    // vector. One unreadable item fails the whole list.
    if (!v) return std::nullopt;
    if (!v->is_array()) utils::json::throw_invalid_type(*v, "an array");
    std::vector<TodoInfo> out;
    out.reserve(v->size());
    for (const auto& item : *v) out.push_back(read_todo(item));
    return out;
}

OcToolMetadata read_metadata(const Json& v) {
    f::require_object(v, "an object");
    OcToolMetadata m;
    m.description = f::opt_string(v, "description");
    m.exit = f::opt_integer<std::int32_t>(v, "exit");
    m.diff = f::opt_string(v, "diff");
    m.count = f::opt_integer<std::uint64_t>(v, "count");
    m.truncated = f::opt_bool(v, "truncated");
    m.preview = f::opt_string(v, "preview");
    return m;
}

OcToolState read_state(const Json& v) {
    f::require_object(v, "an object");
    OcToolState s;
    // Input and metadata are decoded as soon as they are present, whatever the status says, so a
    // bad member in either fails the state and the part around it.
    if (const Json* in = f::optional(v, "input")) s.input = read_tool_input(*in);
    if (const Json* md = f::optional(v, "metadata")) s.metadata = read_metadata(*md);
    s.output = f::opt_string(v, "output");
    s.status = f::opt_string(v, "status");
    s.title = f::opt_string(v, "title");
    return s;
}

TimeObj read_time(const Json& v) {
    f::require_object(v, "an object");
    return TimeObj{f::opt_integer<std::int64_t>(v, "start"), f::opt_integer<std::int64_t>(v, "end")};
}

// The tag of a tool record; the object and a text "tool" are required.
const std::string& tool_tag(const Json& v) {
    // The result is a reference, so `v` must outlive every use of the name.
    f::require_object(v, "an object");
    return f::as_string(f::required(v, "tool"));
}

std::string text_or_empty(const std::optional<std::string>& s) { return s.value_or(std::string()); }

}  // namespace

ShareSyncEnvelope read_envelope(std::string_view text) {
    const Json v = parse_top_level_unique(text);
    f::require_object(v, "an object");
    const Json* content = f::member(v, "content");
    if (!content) f::missing("content");
    // The content is copied, since `v` ends with this call; it stays raw JSON because its shape
    // depends on the key.
    return ShareSyncEnvelope{f::req_string(v, "sessionID"), f::req_string(v, "key"), *content};
}

ShareKeyKind classify_key(std::string_view key) {
    // The sizes are the lengths of the prefixes, 16 and 13, so a key that is just the prefix with
    // no id behind it still counts. "session/message" without the last slash has 15 characters and
    // is Other.
    if (key.size() >= 16 && key.starts_with("session/message/")) return ShareKeyKind::Message;
    if (key.size() >= 13 && key.starts_with("session/part/")) return ShareKeyKind::Part;
    return ShareKeyKind::Other;
}

MessageMeta read_message(const Json& content) {
    f::require_object(content, "an object");
    return MessageMeta{f::req_string(content, "id"), f::opt_string(content, "role")};
}

ShareContent read_part(const Json& content) {
    f::require_object(content, "an object");
    // The tag is read before anything else because it decides which members are required: only a
    // tool part must have "tool", while a text part may come without its "text".
    const Json* tag = f::member(content, "type");
    if (!tag) f::missing("type");
    const std::string& kind = f::as_string(*tag);
    if (kind == "text") {
        ShareText t;
        t.id = f::req_string(content, "id");
        t.message_id = f::req_string(content, "messageID");
        t.session_id = f::req_string(content, "sessionID");
        t.text = f::opt_string(content, "text");
        if (const Json* time = f::optional(content, "time")) t.time = read_time(*time);
        return t;
    }
    if (kind == "tool") {
        ShareTool t;
        t.id = f::req_string(content, "id");
        t.message_id = f::req_string(content, "messageID");
        t.session_id = f::req_string(content, "sessionID");
        t.call_id = f::opt_string(content, "callID");
        t.tool = f::req_string(content, "tool");
        if (const Json* state = f::optional(content, "state")) t.state = read_state(*state);
        return t;
    }
    fail("unknown variant `" + kind + "`, expected `text` or `tool`");
    // Not reached, since fail throws; it is there to give the function a value to return.
    return ShareText{};
}

TodoInfo read_todo(const Json& v) {
    f::require_object(v, "an object");
    return TodoInfo{f::req_string(v, "content"), f::req_string(v, "status"), f::opt_string(v, "priority")};
}

Json todo_to_json(const TodoInfo& todo) {
    Json j = f::object(3);
    j["content"] = todo.content;
    j["status"] = todo.status;
    j["priority"] = f::or_null(todo.priority);
    return j;
}

OcToolInput read_tool_input(const Json& v) {
    f::require_object(v, "an object");
    OcToolInput in;
    in.file_path = f::opt_string(v, "filePath");
    in.path = f::opt_string(v, "path");
    in.include = f::opt_string(v, "include");
    in.pattern = f::opt_string(v, "pattern");
    in.command = f::opt_string(v, "command");
    in.description = f::opt_string(v, "description");
    in.url = f::opt_string(v, "url");
    in.format = f::opt_string(v, "format");
    in.timeout = f::opt_integer<std::uint64_t>(v, "timeout");
    in.old_string = f::opt_string(v, "oldString");
    in.new_string = f::opt_string(v, "newString");
    in.replace_all = f::opt_bool(v, "replaceAll");
    in.content = f::opt_string(v, "content");
    in.todos = opt_todos(v);
    return in;
}

Json tool_input_to_json(const OcToolInput& in) {
    // derive_action_type sends every input through here and back through read_tool_input, so a
    // field added to OcToolInput must be added in both or it is lost on the way. The nulls written
    // for absent fields must therefore read back as absent.
    Json j = f::object(14);
    j["filePath"] = f::or_null(in.file_path);
    j["path"] = f::or_null(in.path);
    j["include"] = f::or_null(in.include);
    j["pattern"] = f::or_null(in.pattern);
    j["command"] = f::or_null(in.command);
    j["description"] = f::or_null(in.description);
    j["url"] = f::or_null(in.url);
    j["format"] = f::or_null(in.format);
    j["timeout"] = f::or_null(in.timeout);
    j["oldString"] = f::or_null(in.old_string);
    j["newString"] = f::or_null(in.new_string);
    j["replaceAll"] = f::or_null(in.replace_all);
    j["content"] = f::or_null(in.content);
    if (in.todos) {
        Json todos = Json::array();
        for (const auto& t : *in.todos) todos.push_back(todo_to_json(t));
        j["todos"] = std::move(todos);
    } else {
        j["todos"] = nullptr;
    }
    return j;
}

ActionTool read_action_tool(const Json& v) {
    using K = ActionTool::Kind;
    // Names are compared exactly, case included, so "Read" matches nothing and the kind keeps its
    // default, Other.
    static const std::pair<std::string_view, K> kNames[] = {
        {"read", K::Read},   {"write", K::Write},         {"edit", K::Edit},         {"bash", K::Bash},
        {"grep", K::Grep},   {"glob", K::Glob},           {"webfetch", K::Webfetch}, {"task", K::Task},
        {"todowrite", K::Todowrite}, {"todoread", K::Todoread}, {"list", K::List}};
    const std::string& name = tool_tag(v);
    ActionTool out;
    for (const auto& [n, k] : kNames)
        if (name == n) out.kind = k;
    if (out.kind == K::Other || out.kind == K::Todoread) return out;
    out.input = read_tool_input(f::required(v, "input"));
    return out;
}

TypedTool read_typed_tool(const Json& v) {
    using K = TypedTool::Kind;
    // Shorter than the table in read_action_tool: "bash" or "edit" is Other here.
    static const std::pair<std::string_view, K> kNames[] = {
        {"read", K::Read}, {"list", K::List}, {"grep", K::Grep}, {"glob", K::Glob}, {"webfetch", K::Webfetch}};
    const std::string& name = tool_tag(v);
    TypedTool out;
    for (const auto& [n, k] : kNames)
        if (name == n) out.kind = k;
    if (out.kind == K::Other) return out;
    // Only a missing "input" is let through. One that is present, even as null, goes to
    // read_tool_input, which requires an object.
    if (const Json* in = f::member(v, "input")) out.input = read_tool_input(*in);
    return out;
}

std::optional<logs::ActionType> derive_action_type(std::string_view tool_name, const std::optional<OcToolState>& state,
                                                   std::string_view worktree) {
    // Without a state or an input all fields stay absent, yet "input" is still written below, so
    // the required lookup in read_action_tool finds it. A "bash" call with no state thus gives a
    // command run with an empty command.
    OcToolInput input;
    if (state && state->input) input = *state->input;
    // Rebuilding the call as JSON keeps the matching of names in read_action_tool alone. For
    // "grep" with the pattern "foo" this makes {"tool":"grep","input":{...,"pattern":"foo",...}},
    // which comes back as K::Grep and ends as a search for "foo".
    Json call = f::object(2);
    call["tool"] = std::string(tool_name);
    call["input"] = tool_input_to_json(input);
    ActionTool tool;
    try {
        tool = read_action_tool(call);
    } catch (const utils::json::DecodeError&) {
        return std::nullopt;
    }
    const OcToolInput& in = tool.input;
    auto relative = [&] { return utils::path::make_path_relative(text_or_empty(in.file_path), worktree); };
    using K = ActionTool::Kind;
    switch (tool.kind) {
    case K::Read: return logs::FileReadAction{relative()};
    case K::Write:
        return logs::FileEditAction{relative(), {logs::FileChange(logs::FileWrite{text_or_empty(in.content)})}};
    case K::Edit: {
        // The diff comes from the metadata, not from the input's old and new strings. The pointer
        // stays null without a state or metadata; that, an absent diff and an empty one all give
        // no action. It points into `state`, so nothing is copied before the return.
        const std::optional<std::string>* diff = nullptr;
        if (state && state->metadata) diff = &state->metadata->diff;
        if (!diff || !*diff || (*diff)->empty()) return std::nullopt;
        return logs::FileEditAction{relative(), {logs::FileChange(logs::FileEdit{**diff, false})}};
    }
    case K::Bash: return logs::CommandRunAction{text_or_empty(in.command), std::nullopt};
    case K::Grep:
    case K::Glob: return logs::SearchAction{text_or_empty(in.pattern)};
    case K::Webfetch: return logs::WebFetchAction{text_or_empty(in.url)};
    case K::Todowrite: {
        logs::TodoManagementAction todo;
        todo.operation = "write";
        // A call without a list still gives a "write" action, with no items in it.
        if (in.todos)
            for (const auto& t : *in.todos) todo.todos.push_back(logs::TodoItem{t.content, t.status, t.priority});
        return todo;
    }
    case K::Todoread: return logs::TodoManagementAction{{}, "read"};
    case K::Task:
    case K::List:
    case K::Other: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace orvanta::executors::opencode
