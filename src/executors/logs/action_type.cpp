#include "executors/logs/action_type.hpp"

#include <array>
#include <string_view>

#include "executors/logs/json_fields.hpp"

namespace orvanta::executors::logs {

namespace f = fields;
namespace {

// Gives the position of the tag's text in `kinds`. The switches keep their last kind under
// default, so they rely on an unknown tag throwing here instead of coming back as a number.
template <std::size_t N>
std::size_t tag_of(const Json& j, std::string_view key, const std::array<std::string_view, N>& kinds,
                   std::string_view expected) {
    return utils::json::read_tag(j, key, kinds, expected);
}

// Same order as the alternatives of FileChange: index 2 is both "rename" and FileRename. An entry
// moved here alone would write wrong tags and read into wrong types.
constexpr std::array<std::string_view, 4> kFileChangeKinds{"write", "delete", "rename", "edit"};
constexpr std::array<std::string_view, 2> kExitKinds{"exit_code", "success"};
// Backs an enum, not a variant, so the two tool result functions map positions 0 and 1 by hand.
constexpr std::array<std::string_view, 2> kValueTypeKinds{"markdown", "json"};
// Same order as the alternatives of ActionType. A new kind needs its entry at the matching place
// here, a branch in the writer and a case in the reader.
constexpr std::array<std::string_view, 10> kActionKinds{"file_read", "file_edit",   "command_run",       "search",
                                                         "web_fetch", "tool",        "task_create",       "plan_presentation",
                                                         "todo_management", "other"};

// Starts an object with its tag already set; callers add their fields afterwards, which puts the
// tag first.
Json tagged(std::string_view key, std::string_view kind) {
    Json j = f::object();
    j[std::string(key)] = kind;
    return j;
}

// {"type": "exit_code", "code": 2} is position 0 and becomes ExitCode{2}; {"type": "success",
// "success": false} is position 1 and takes the default branch.
CommandExitStatus exit_status_from_json(const Json& j) {
    switch (tag_of(j, "type", kExitKinds, "internally tagged enum CommandExitStatus")) {
    case 0:
        return ExitCode{f::as_integer<std::int32_t>(f::required(j, "code"))};
    default:
        return ExitSuccess{f::as_bool(f::required(j, "success"))};
    }
}

// Reads the elements in order with `read`. An empty array gives an empty vector, null is refused
// as no array, and one bad element fails the whole list because its exception is not caught here.
template <class T, class Read>
std::vector<T> read_list(const Json& v, Read read) {
    if (!v.is_array()) utils::json::throw_invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(read(e));
    return out;
}

}  // namespace

Json file_change_to_json(const FileChange& change) {
    Json j = tagged("action", kFileChangeKinds[change.index()]);
    // FileDelete has no branch since it has no fields: it is written as {"action": "delete"}
    // alone.
    if (const auto* w = std::get_if<FileWrite>(&change)) {
        j["content"] = w->content;
    } else if (const auto* r = std::get_if<FileRename>(&change)) {
        j["new_path"] = r->new_path;
    } else if (const auto* e = std::get_if<FileEdit>(&change)) {
        j["unified_diff"] = e->unified_diff;
        j["has_line_numbers"] = e->has_line_numbers;
    }
    return j;
}

Json command_exit_status_to_json(const CommandExitStatus& status) {
    Json j = tagged("type", kExitKinds[status.index()]);
    if (const auto* c = std::get_if<ExitCode>(&status)) j["code"] = c->code;
    else j["success"] = std::get<ExitSuccess>(status).success;
    return j;
}

Json command_run_result_to_json(const CommandRunResult& result) {
    Json j = f::object();
    // An absent status is written as null, not left out, so the key is there in either case.
    j["exit_status"] = result.exit_status ? command_exit_status_to_json(*result.exit_status) : Json(nullptr);
    j["output"] = f::or_null(result.output);
    return j;
}

Json tool_result_to_json(const ToolResult& result) {
    Json j = f::object();
    // The value type is an object of its own, so the key appears twice: {"type": {"type":
    // "markdown"}, "value": ...}.
    j["type"] = tagged("type", kValueTypeKinds[result.type == ToolResultValueType::Markdown ? 0 : 1]);
    j["value"] = result.value;
    return j;
}

Json todo_item_to_json(const TodoItem& item) {
    Json j = f::object();
    j["content"] = item.content;
    j["status"] = item.status;
    j["priority"] = f::or_null(item.priority);
    return j;
}

Json action_type_to_json(const ActionType& action) {
    Json j = tagged("action", kActionKinds[action.index()]);
    std::visit(
        [&j](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            // The branches are chosen at compile time, so each names only fields its own type has.
            // No final else exists: an alternative without a branch would still compile and be
            // written with its tag alone.
            if constexpr (std::is_same_v<T, FileReadAction>) {
                j["path"] = a.path;
            } else if constexpr (std::is_same_v<T, FileEditAction>) {
                j["path"] = a.path;
                Json changes = Json::array();
                for (const auto& c : a.changes) changes.push_back(file_change_to_json(c));
                j["changes"] = std::move(changes);
            } else if constexpr (std::is_same_v<T, CommandRunAction>) {
                j["command"] = a.command;
                j["result"] = a.result ? command_run_result_to_json(*a.result) : Json(nullptr);
            } else if constexpr (std::is_same_v<T, SearchAction>) {
                j["query"] = a.query;
            } else if constexpr (std::is_same_v<T, WebFetchAction>) {
                j["url"] = a.url;
            } else if constexpr (std::is_same_v<T, ToolAction>) {
                j["tool_name"] = a.tool_name;
                // Absent arguments and arguments holding a JSON null come out the same, so the
                // difference does not survive a round trip.
                j["arguments"] = a.arguments ? *a.arguments : Json(nullptr);
                j["result"] = a.result ? tool_result_to_json(*a.result) : Json(nullptr);
            } else if constexpr (std::is_same_v<T, TaskCreateAction> || std::is_same_v<T, OtherAction>) {
                // Both kinds write the same single field; only the tag set above tells them apart
                // on reading.
                j["description"] = a.description;
            } else if constexpr (std::is_same_v<T, PlanPresentationAction>) {
                j["plan"] = a.plan;
            } else if constexpr (std::is_same_v<T, TodoManagementAction>) {
                Json todos = Json::array();
                for (const auto& t : a.todos) todos.push_back(todo_item_to_json(t));
                j["todos"] = std::move(todos);
                j["operation"] = a.operation;
            }
        },
        action);
    return j;
}

FileChange file_change_from_json(const Json& j) {
    switch (tag_of(j, "action", kFileChangeKinds, "internally tagged enum FileChange")) {
    case 0:
        return FileWrite{f::req_string(j, "content")};
    case 1:
        return FileDelete{};
    case 2:
        return FileRename{f::req_string(j, "new_path")};
    default: {
        FileEdit e;
        e.unified_diff = f::req_string(j, "unified_diff");
        // Required even though the struct defaults it to false: a missing flag is an error, not a
        // silent false.
        e.has_line_numbers = f::as_bool(f::required(j, "has_line_numbers"));
        return e;
    }
    }
}

CommandRunResult command_run_result_from_json(const Json& j) {
    f::require_object(j, "struct CommandRunResult");
    CommandRunResult r;
    // With both fields null this still returns a result, one with neither status nor output. That
    // differs from a command whose own "result" is null, which holds no result at all.
    if (const Json* s = f::optional(j, "exit_status")) r.exit_status = exit_status_from_json(*s);
    r.output = f::opt_string(j, "output");
    return r;
}

ToolResult tool_result_from_json(const Json& j) {
    f::require_object(j, "struct ToolResult");
    ToolResult r;
    const Json& type = f::required(j, "type");
    // `type` is the inner object, and its own "type" key is the tag. Only the two listed kinds get
    // past the tag reader, so whatever is not position 0 is Json.
    r.type = tag_of(type, "type", kValueTypeKinds, "internally tagged enum ToolResultValueType") == 0
                 ? ToolResultValueType::Markdown
                 : ToolResultValueType::Json;
    r.value = f::required(j, "value");
    return r;
}

TodoItem todo_item_from_json(const Json& j) {
    f::require_object(j, "struct TodoItem");
    TodoItem t;
    t.content = f::req_string(j, "content");
    // Kept as free text: any string is accepted and written back unchanged.
    t.status = f::req_string(j, "status");
    t.priority = f::opt_string(j, "priority");
    return t;
}

ActionType action_type_from_json(const Json& j) {
    switch (tag_of(j, "action", kActionKinds, "internally tagged enum ActionType")) {
    case 0:
        return FileReadAction{f::req_string(j, "path")};
    case 1: {
        FileEditAction a;
        a.path = f::req_string(j, "path");
        a.changes = read_list<FileChange>(f::required(j, "changes"), file_change_from_json);
        return a;
    }
    case 2: {
        CommandRunAction a;
        a.command = f::req_string(j, "command");
        // A null result leaves `a.result` empty, while a malformed one throws and fails the whole
        // action.
        if (const Json* r = f::optional(j, "result")) a.result = command_run_result_from_json(*r);
        return a;
    }
    case 3:
        return SearchAction{f::req_string(j, "query")};
    case 4:
        return WebFetchAction{f::req_string(j, "url")};
    case 5: {
        ToolAction a;
        a.tool_name = f::req_string(j, "tool_name");
        if (const Json* args = f::optional(j, "arguments")) a.arguments = *args;
        if (const Json* r = f::optional(j, "result")) a.result = tool_result_from_json(*r);
        return a;
    }
    case 6:
        return TaskCreateAction{f::req_string(j, "description")};
    case 7:
        return PlanPresentationAction{f::req_string(j, "plan")};
    case 8: {
        TodoManagementAction a;
        a.todos = read_list<TodoItem>(f::required(j, "todos"), todo_item_from_json);
        a.operation = f::req_string(j, "operation");
        return a;
    }
    // Position 9, "other", the last entry of the kinds.
    default:
        return OtherAction{f::req_string(j, "description")};
    }
}

}  // namespace orvanta::executors::logs
