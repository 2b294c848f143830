/*
 * Implements the project and task tools that an MCP client can call. One field list per tool
 * produces both the JSON schema shown to clients and the checks on incoming arguments, so the two
 * cannot drift apart. A call finds its entry in the tool table, its handler turns the arguments
 * into a typed request, and a `TaskServer` method checks ids and words, queries the database and
 * returns a JSON document as text. Unreadable arguments become a `ProtocolError`; everything that
 * goes wrong later becomes a `ToolResult` marked as an error.
 */
#include "server/mcp/task_tools.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "db/models/workflows.hpp"
#include "server/text_limits.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace orvanta::server::mcp {
namespace {

namespace asio = boost::asio;
namespace models = db::models;
using utils::Uuid;

// Schemas

struct FieldSpec {
    // The position of a row in its list is also the index of its value in what `read_fields`
    // returns, and the `extract_*` functions use those indexes directly.
    std::string_view name;
    enum class Type { Text, Int32 } type;
    bool required;
    std::string_view description;
};

// Builds an immutable schema that every session's tool table can share by pointer. An optional
// `limit`, for example, becomes type "integer", format "int32", nullable true, and is left out of
// "required".
std::shared_ptr<const Json> record_schema(std::string_view title, const std::vector<FieldSpec>& fields) {
    Json schema = Json::object();
    schema["type"] = "object";
    Json properties = Json::object();
    Json required = Json::array();
    for (const auto& f : fields) {
        Json p = Json::object();
        // Optional fields admit null, which the schema writes as "nullable".
        p["type"] = f.type == FieldSpec::Type::Text ? "string" : "integer";
        if (f.type == FieldSpec::Type::Int32) p["format"] = "int32";
        p["description"] = f.description;
        if (!f.required) p["nullable"] = true;
        properties[std::string(f.name)] = std::move(p);
        if (f.required) required.push_back(f.name);
    }
    // With no fields, or none required, the key is left out instead of being written empty.
    if (!fields.empty()) schema["properties"] = std::move(properties);
    if (!required.empty()) schema["required"] = std::move(required);
    schema["title"] = title;
    schema["$schema"] = "http://json-schema.org/draft-07/schema#";
    return std::make_shared<const Json>(std::move(schema));
}

using T = FieldSpec::Type;

// Read by position in `extract_list_tasks`: 0 is the project, 1 the status, 2 the limit. Moving a
// row means changing the indexes there.
const std::vector<FieldSpec>& list_tasks_fields() {
    static const std::vector<FieldSpec> fields = {
        {"project_id", T::Text, true, "The ID of the project to list tasks from"},
        {"status", T::Text, false, "Optional status filter: 'todo', 'inprogress', 'inreview', 'done', 'cancelled'"},
        {"limit", T::Int32, false, "Maximum number of tasks to return (default: 50)"},
    };
    return fields;
}
// The required `workflow_id` stands after the optional description, so it is value 3 in
// `extract_create_task`.
const std::vector<FieldSpec>& create_task_fields() {
    static const std::vector<FieldSpec> fields = {
        {"project_id", T::Text, true, "The ID of the project to create the task in. This is required!"},
        {"title", T::Text, true, "The title of the task"},
        {"description", T::Text, false, "Optional description of the task"},
        {"workflow_id", T::Text, true,
         "The workflow ID to use for this task. This is required! Use 'default-spec-and-build' as the default "
         "workflow."},
    };
    return fields;
}
const std::vector<FieldSpec>& get_task_fields() {
    static const std::vector<FieldSpec> fields = {
        {"project_id", T::Text, true, "The ID of the project containing the task"},
        {"task_id", T::Text, true, "The ID of the task to retrieve"},
    };
    return fields;
}
// The status words listed for clients are a subset of what `parse_task_status` accepts.
const std::vector<FieldSpec>& update_task_fields() {
    static const std::vector<FieldSpec> fields = {
        {"project_id", T::Text, true, "The ID of the project containing the task"},
        {"task_id", T::Text, true, "The ID of the task to update"},
        {"title", T::Text, false, "New title for the task"},
        {"description", T::Text, false, "New description for the task"},
        {"status", T::Text, false, "New status: 'todo', 'inprogress', 'inreview', 'done', 'cancelled'"},
    };
    return fields;
}
const std::vector<FieldSpec>& delete_task_fields() {
    static const std::vector<FieldSpec> fields = {
        {"project_id", T::Text, true, "The ID of the project containing the task"},
        {"task_id", T::Text, true, "The ID of the task to delete"},
    };
    return fields;
}

// Argument reading

std::string value_kind(const Json& v) {
    // Names a value for error messages, with its content where that is short: the text 5 given for
    // `limit` reads as string "5", the number 5 as integer `5`. Arrays and objects are named by
    // kind alone.
    if (v.is_string()) return "string " + v.dump();
    if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    if (v.is_number_integer()) return "integer `" + v.dump() + "`";
    if (v.is_number_float()) return "floating point `" + v.dump() + "`";
    if (v.is_null()) return "null";
    if (v.is_array()) return "sequence";
    return "map";
}

// Every argument error goes through here, so they share one code and one prefix and reach the
// client as JSON-RPC errors, not as tool results.
ProtocolError invalid(std::string reason) {
    return ProtocolError{kInvalidParams, "failed to deserialize parameters: " + std::move(reason)};
}

// The fields of one record as read: text, integer or nothing per field.
using FieldValue = std::variant<std::monostate, std::string, std::int32_t>;

std::variant<std::vector<FieldValue>, ProtocolError> read_fields(const Json* arguments,
                                                                 const std::vector<FieldSpec>& fields) {
    // Starts with every field as `monostate`, meaning not given; the last loop relies on that to
    // find missing ones.
    std::vector<FieldValue> values(fields.size());
    // Static because `args` may refer to it. Absent arguments are thereby read like `{}`: fine for
    // a tool without required fields, a missing-field error for the others.
    static const Json empty = Json::object();
    const Json& args = arguments != nullptr ? *arguments : empty;
    if (!args.is_object()) return invalid("invalid type: " + value_kind(args) + ", expected a map");
    for (const auto& item : args.items()) {
        // Named, not bound: clang 14 cannot capture a structured binding.
        const std::string& key = item.key();
        const Json& value = item.value();
        auto it = std::find_if(fields.begin(), fields.end(), [&](const FieldSpec& f) { return f.name == key; });
        // Unknown keys are ignored, so a client may send extra members.
        if (it == fields.end()) continue;
        const auto index = static_cast<std::size_t>(it - fields.begin());
        // Null means not given for an optional field only. For a required one it falls through to
        // the type check and is reported as null, not as missing.
        if (value.is_null() && !it->required) continue;
        if (it->type == T::Text) {
            if (!value.is_string()) return invalid("invalid type: " + value_kind(value) + ", expected a string");
            values[index] = value.get<std::string>();
            continue;
        }
        // 5.0 is stored as a floating point number and is refused here, even though its value is
        // whole.
        if (!value.is_number_integer()) return invalid("invalid type: " + value_kind(value) + ", expected i32");
        constexpr auto lo = std::numeric_limits<std::int32_t>::min();
        constexpr auto hi = std::numeric_limits<std::int32_t>::max();
        // The test follows how the parser stored the number, since non-negative integers are held
        // as unsigned. Read as signed, 18446744073709551615 would turn into -1 and pass; compared
        // as unsigned it is refused, as is 2147483648, one above the limit.
        if (value.is_number_unsigned() ? value.get<std::uint64_t>() > static_cast<std::uint64_t>(hi)
                                       : (value.get<std::int64_t>() < lo || value.get<std::int64_t>() > hi)) {
            return invalid("invalid value: integer `" + value.dump() + "`, expected i32");
        }
        values[index] = static_cast<std::int32_t>(value.get<std::int64_t>());
    }
    // Runs after all given values were read, so a wrong type is reported before a missing field.
    // When several are missing, the first in list order is named.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && std::holds_alternative<std::monostate>(values[i])) {
            return invalid("missing field `" + std::string(fields[i].name) + "`");
        }
    }
    return values;
}

// For required text fields only: `read_fields` has made sure they hold a string, and `std::get`
// would throw on anything else.
std::string take_text(FieldValue& v) { return std::get<std::string>(std::move(v)); }
// A field that was not given becomes an empty optional, which keeps it distinct from an empty
// string.
std::optional<std::string> take_optional_text(FieldValue& v) {
    if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
    return std::nullopt;
}

// Results

using Members = std::vector<std::pair<std::string_view, std::string>>;

// A document that cannot be written (a path that is not UTF-8) is answered by
// `fallback`; a list that could not be sent is a failure, whatever it held.
ToolResult success(const Json& document, std::string_view fallback, bool fallback_is_error) {
    try {
        return ToolResult{pretty(document), false};
    } catch (const std::exception&) {
        return ToolResult{std::string(fallback), fallback_is_error};
    }
}

// `extras` are added beside the message, mostly ids and database details. If the document cannot
// be written, `short_form` is sent as bare text; without one, the document is rebuilt with the
// message alone. A message that quotes an argument therefore needs a short form, because
// rebuilding would keep the unwritable text.
ToolResult failure(std::string_view message, const Members& extras = {}, std::string_view short_form = {}) {
    Json document = Json::object();
    document["success"] = false;
    document["error"] = message;
    for (const auto& [key, value] : extras) document[std::string(key)] = value;
    try {
        return ToolResult{pretty(document), true};
    } catch (const std::exception&) {
        // Only an argument echoed back that is not UTF-8 can get here.
        if (!short_form.empty()) return ToolResult{std::string(short_form), true};
        document = Json::object();
        document["success"] = false;
        document["error"] = message;
        return ToolResult{pretty(document), true};
    }
}

constexpr std::string_view kValidStatuses = "Valid values: 'todo', 'inprogress', 'inreview', 'done', 'cancelled'";

std::shared_ptr<spdlog::logger> log() { return utils::logger("server::mcp::task_tools"); }

// Joins an `extract_*` function and a `TaskServer` method into one table handler. The method is
// not reached when extraction fails, so the methods can count on required fields being present.
template <class Request>
TaskServer::Handler with_record(std::variant<Request, ProtocolError> (*extract)(const Json*),
                                asio::awaitable<ToolResult> (TaskServer::*work)(Request)) {
    return [extract, work](TaskServer& server, const Json* arguments) -> asio::awaitable<ToolOutcome> {
        auto record = extract(arguments);
        if (auto* error = std::get_if<ProtocolError>(&record)) co_return *error;
        // The request owns its strings and is moved into the method, so nothing refers to the
        // arguments' JSON while the database is awaited.
        Request request = std::get<Request>(std::move(record));
        ToolResult result = co_await (server.*work)(std::move(request));
        co_return result;
    };
}

}  // namespace

// The tool's whole document travels as one string inside a single text item, so a client has to
// parse that text again to get at the fields.
Json ToolResult::to_json() const {
    Json item = Json::object();
    item["type"] = "text";
    item["text"] = text;
    Json result = Json::object();
    result["content"] = Json::array({std::move(item)});
    result["isError"] = is_error;
    return result;
}

// Used by `list_projects`, which takes no arguments. Like the schemas below, it is built once on
// first use; initialization of a static local is thread-safe, so sessions on several threads may
// ask for it together.
const std::shared_ptr<const Json>& empty_object_schema() {
    static const std::shared_ptr<const Json> schema = [] {
        Json s = Json::object();
        s["type"] = "object";
        s["description"] =
            "This is commonly used for representing empty objects in MCP messages.\n\nwithout returning any specific "
            "data.";
        s["title"] = "EmptyObject";
        s["$schema"] = "http://json-schema.org/draft-07/schema#";
        return std::make_shared<const Json>(std::move(s));
    }();
    return schema;
}
const std::shared_ptr<const Json>& list_tasks_schema() {
    static const auto schema = record_schema("ListTasksRequest", list_tasks_fields());
    return schema;
}
const std::shared_ptr<const Json>& create_task_schema() {
    static const auto schema = record_schema("CreateTaskRequest", create_task_fields());
    return schema;
}
const std::shared_ptr<const Json>& get_task_schema() {
    static const auto schema = record_schema("GetTaskRequest", get_task_fields());
    return schema;
}
const std::shared_ptr<const Json>& update_task_schema() {
    static const auto schema = record_schema("UpdateTaskRequest", update_task_fields());
    return schema;
}
const std::shared_ptr<const Json>& delete_task_schema() {
    static const auto schema = record_schema("DeleteTaskRequest", delete_task_fields());
    return schema;
}

// Turns values into a request by position, trusting the order of `list_tasks_fields`. The other
// `extract_*` functions follow the same pattern with their own lists.
std::variant<ListTasksRequest, ProtocolError> extract_list_tasks(const Json* arguments) {
    auto read = read_fields(arguments, list_tasks_fields());
    if (auto* error = std::get_if<ProtocolError>(&read)) return *error;
    auto& v = std::get<0>(read);
    ListTasksRequest r;
    r.project_id = take_text(v[0]);
    r.status = take_optional_text(v[1]);
    // Any 32-bit value is passed on, negative ones too; `list_tasks` brings it into range.
    if (auto* limit = std::get_if<std::int32_t>(&v[2])) r.limit = *limit;
    return r;
}

std::variant<CreateTaskRequest, ProtocolError> extract_create_task(const Json* arguments) {
    auto read = read_fields(arguments, create_task_fields());
    if (auto* error = std::get_if<ProtocolError>(&read)) return *error;
    auto& v = std::get<0>(read);
    CreateTaskRequest r;
    r.project_id = take_text(v[0]);
    r.title = take_text(v[1]);
    r.description = take_optional_text(v[2]);
    r.workflow_id = take_text(v[3]);
    return r;
}

std::variant<GetTaskRequest, ProtocolError> extract_get_task(const Json* arguments) {
    auto read = read_fields(arguments, get_task_fields());
    if (auto* error = std::get_if<ProtocolError>(&read)) return *error;
    auto& v = std::get<0>(read);
    GetTaskRequest r;
    r.project_id = take_text(v[0]);
    r.task_id = take_text(v[1]);
    return r;
}

// The three optional fields stay empty when the client left them out or sent null, so sending null
// cannot be told apart from not sending the field.
std::variant<UpdateTaskRequest, ProtocolError> extract_update_task(const Json* arguments) {
    auto read = read_fields(arguments, update_task_fields());
    if (auto* error = std::get_if<ProtocolError>(&read)) return *error;
    auto& v = std::get<0>(read);
    UpdateTaskRequest r;
    r.project_id = take_text(v[0]);
    r.task_id = take_text(v[1]);
    r.title = take_optional_text(v[2]);
    r.description = take_optional_text(v[3]);
    r.status = take_optional_text(v[4]);
    return r;
}

std::variant<DeleteTaskRequest, ProtocolError> extract_delete_task(const Json* arguments) {
    auto read = read_fields(arguments, delete_task_fields());
    if (auto* error = std::get_if<ProtocolError>(&read)) return *error;
    auto& v = std::get<0>(read);
    DeleteTaskRequest r;
    r.project_id = take_text(v[0]);
    r.task_id = take_text(v[1]);
    return r;
}

// Accepts more spellings than the schema lists, without regard to ASCII case: "In-Progress" is
// lowered to "in-progress" and gives InProgress. Spaces are not trimmed, so " done" is unknown and
// yields nothing, which callers report as an invalid status.
std::optional<models::TaskStatus> parse_task_status(std::string_view text) {
    const std::string lower = utils::text::ascii_lower(text);
    using S = models::TaskStatus;
    // Entries must be lower case, as they are compared with the lowered text.
    static const std::vector<std::pair<std::string_view, S>> words = {
        {"todo", S::Todo},           {"inprogress", S::InProgress}, {"in-progress", S::InProgress},
        {"in_progress", S::InProgress}, {"inreview", S::InReview},  {"in-review", S::InReview},
        {"in_review", S::InReview},  {"done", S::Done},             {"completed", S::Done},
        {"cancelled", S::Cancelled}, {"canceled", S::Cancelled},
    };
    for (const auto& [word, status] : words) {
        if (word == lower) return status;
    }
    return std::nullopt;
}

// Writes the hyphenated form, "in-progress" where the schema says 'inprogress'.
// `parse_task_status` knows both, so a client can send back a status it has read.
std::string_view task_status_word(models::TaskStatus status) {
    switch (status) {
    case models::TaskStatus::Todo: return "todo";
    case models::TaskStatus::InProgress: return "in-progress";
    case models::TaskStatus::InReview: return "in-review";
    case models::TaskStatus::Done: return "done";
    case models::TaskStatus::Cancelled: return "cancelled";
    }
    // Reached only by a value outside the enumerators, which the switch cannot match.
    return "todo";
}

// Writes UTC as a numeric offset: a time ending in 12:00:00Z comes out ending in 12:00:00+00:00.
// Text without a final Z is returned unchanged.
std::string time_text(const utils::DateTime& t) {
    std::string text = t.to_rfc3339();
    if (!text.empty() && text.back() == 'Z') {
        text.pop_back();
        text += "+00:00";
    }
    return text;
}

// Without flags the three chat keys are still written, as null, so the shape stays the same and
// null means "not looked up", not false. `list_tasks` passes flags; `get_task` and `update_task`
// do not.
Json task_summary(const models::Task& task, std::optional<ChatFlags> flags) {
    Json j = Json::object();
    j["id"] = task.id.to_string();
    j["title"] = task.title;
    j["description"] = task.description ? Json(*task.description) : Json(nullptr);
    j["status"] = task_status_word(task.status);
    j["created_at"] = time_text(task.created_at);
    j["updated_at"] = time_text(task.updated_at);
    j["has_in_progress_chat"] = flags ? Json(flags->has_in_progress_chat) : Json(nullptr);
    j["has_merged_chat"] = flags ? Json(flags->has_merged_chat) : Json(nullptr);
    j["last_chat_failed"] = flags ? Json(flags->last_chat_failed) : Json(nullptr);
    return j;
}

// The three scripts are null when unset. The repository path is copied as raw bytes and not
// checked here, so an unwritable one shows up later, when the document is dumped.
Json project_summary(const models::Project& project) {
    auto optional_text = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
    Json j = Json::object();
    j["id"] = project.id.to_string();
    j["name"] = project.name;
    j["git_repo_path"] = project.git_repo_path.string();
    j["setup_script"] = optional_text(project.setup_script);
    j["cleanup_script"] = optional_text(project.cleanup_script);
    j["dev_script"] = optional_text(project.dev_script);
    j["created_at"] = time_text(project.created_at);
    j["updated_at"] = time_text(project.updated_at);
    return j;
}

// Indents by two spaces and leaves non-ASCII characters as they are. The strict handler throws on
// text that is not UTF-8, which `success` and `failure` depend on for their fallbacks.
std::string pretty(const Json& document) { return document.dump(2, ' ', false, Json::error_handler_t::strict); }

std::string_view server_instructions() {
    // Static, since the returned view points into it and has to outlive the call.
    static const std::string text =
        "A task and project management server. If you need to create or update tickets or tasks then use these "
        "tools. Most of them absolutely require that you pass the `project_id` of the project that you are currently "
        "working on. This should be provided to you. Call `list_tasks` to fetch the `task_ids` of all the tasks in a "
        "project`. TOOLS: 'list_projects', 'list_tasks', 'create_task', 'get_task', 'update_task', 'delete_task'. "
        "Make sure to pass `project_id` or `task_id` where required. You can use list tools to get the available ids.";
    return text;
}

// Fills the tool table once per instance. Handlers receive the server as a parameter and do not
// capture `this`, because a `TaskServer` is moved into its session after construction and a
// captured pointer would still refer to the old object.
TaskServer::TaskServer(std::shared_ptr<db::DbPool> pool, TaskDeletion before_delete)
    : pool_(std::move(pool)), before_delete_(std::move(before_delete)) {
    auto add = [this](std::string name, std::string description, std::shared_ptr<const Json> schema, Handler h) {
        // The name is copied into the entry first and moved into the key afterwards; the other
        // order would leave the entry without a name.
        ToolEntry entry{name, std::move(description), std::move(schema), std::move(h)};
        tool_table_.emplace(std::move(name), std::move(entry));
    };
    add("list_projects", "List all the available projects", empty_object_schema(),
        [](TaskServer& server, const Json*) -> asio::awaitable<ToolOutcome> {
            ToolResult result = co_await server.list_projects();
            co_return result;
        });
    add("list_tasks",
        "List all the task/tickets in a project with optional filtering and execution status. `project_id` is "
        "required!",
        list_tasks_schema(), with_record(&extract_list_tasks, &TaskServer::list_tasks));
    add("create_task",
        "Create a new task/ticket in a project. Always pass the `project_id` of the project you want to create the "
        "task in - it is required! Also pass the `workflow_id` - use 'default-spec-and-build' as the default workflow.",
        create_task_schema(), with_record(&extract_create_task, &TaskServer::create_task));
    add("get_task",
        "Get detailed information about a specific task/ticket. `project_id` and `task_id` are required!",
        get_task_schema(), with_record(&extract_get_task, &TaskServer::get_task));
    add("update_task",
        "Update an existing task/ticket's title, description, or status. `project_id` and `task_id` are required! "
        "`title`, `description`, and `status` are optional.",
        update_task_schema(), with_record(&extract_update_task, &TaskServer::update_task));
    add("delete_task", "Delete a task/ticket from a project. `project_id` and `task_id` are required!",
        delete_task_schema(), with_record(&extract_delete_task, &TaskServer::delete_task));
}

// The pointer refers into this instance's table, so it is valid only as long as the instance. Null
// means there is no such tool.
const TaskServer::ToolEntry* TaskServer::find(std::string_view name) const {
    auto it = tool_table_.find(std::string(name));
    return it == tool_table_.end() ? nullptr : &it->second;
}

// Read tools

asio::awaitable<ToolResult> TaskServer::list_projects() {
    std::vector<models::Project> projects;
    std::optional<std::string> error;
    try {
        projects = co_await models::Project::find_all(*pool_);
    } catch (const std::exception& e) {
        // The text is copied out because the exception object does not outlive the handler. The
        // other tools treat database errors the same way.
        error = e.what();
    }
    if (error) co_return failure("Failed to retrieve projects", {{"details", *error}}, "Database error");
    Json items = Json::array();
    for (const auto& p : projects) items.push_back(project_summary(p));
    // Taken before the move below, after which `items` no longer holds the list.
    const auto count = items.size();
    Json document = Json::object();
    document["success"] = true;
    document["projects"] = std::move(items);
    document["count"] = count;
    // One project with an unwritable path makes the whole list an error; the others are not sent
    // on their own.
    co_return success(document, "Failed to serialize projects", true);
}

asio::awaitable<ToolResult> TaskServer::list_tasks(ListTasksRequest request) {
    // Id and status are checked before any query, so malformed input costs no database access.
    const auto project_id = Uuid::parse(request.project_id);
    if (!project_id) {
        co_return failure("Invalid project ID format. Must be a valid UUID.", {{"project_id", request.project_id}},
                          "Invalid project ID format");
    }
    std::optional<models::TaskStatus> filter;
    if (request.status) {
        filter = parse_task_status(*request.status);
        if (!filter) {
            co_return failure(std::string("Invalid status filter. ") + std::string(kValidStatuses),
                              {{"provided_status", *request.status}}, "Invalid status filter");
        }
    }
    std::optional<models::Project> project;
    std::optional<std::string> error;
    try {
        project = co_await models::Project::find_by_id(*pool_, *project_id);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) {
        co_return failure("Failed to check project existence", {{"details", *error}, {"project_id", request.project_id}},
                          "Database error");
    }
    // Without this check, an unknown project would look the same as a project with no tasks.
    if (!project) co_return failure("Project not found", {{"project_id", request.project_id}}, "Project not found");

    std::int32_t limit = 50;
    // A given limit is forced into 1 to 200: 0 and -5 become 1, 500 becomes 200. The default of 50
    // applies only when none was given.
    if (request.limit) limit = std::clamp<std::int32_t>(*request.limit, 1, 200);
    std::vector<models::TaskWithChatStatus> rows;
    // `error` is still empty at this point, as an earlier failure has already returned, so it can
    // be used again.
    try {
        rows = co_await models::Task::find_by_project_id_with_chat_status(*pool_, *project_id);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) {
        co_return failure("Failed to retrieve tasks", {{"details", *error}, {"project_id", request.project_id}},
                          "Database error");
    }
    Json tasks = Json::array();
    for (const auto& row : rows) {
        if (tasks.size() >= static_cast<std::size_t>(limit)) break;
        if (filter && row.task.status != *filter) continue;
        tasks.push_back(task_summary(row.task, ChatFlags{row.has_in_progress_chat, row.has_merged_chat,
                                                         row.last_chat_failed}));
    }
    Json filters = Json::object();
    filters["status"] = nullptr;
    // Echoes the client's own spelling, while the limit below is the one really applied: a request
    // for 500 shows 200.
    if (request.status) filters["status"] = *request.status;
    filters["limit"] = limit;
    Json document = Json::object();
    document["success"] = true;
    const auto count = tasks.size();
    document["tasks"] = std::move(tasks);
    // The number of tasks returned, which the limit may have cut short, not the project's total.
    document["count"] = count;
    document["project_id"] = request.project_id;
    document["project_name"] = project->name;
    document["applied_filters"] = std::move(filters);
    co_return success(document, "Failed to serialize tasks", true);
}

asio::awaitable<ToolResult> TaskServer::get_task(GetTaskRequest request) {
    const auto project_id = Uuid::parse(request.project_id);
    if (!project_id) co_return failure("Invalid project ID format");
    const auto task_id = Uuid::parse(request.task_id);
    if (!task_id) co_return failure("Invalid task ID format");

    std::optional<models::Task> task;
    std::optional<std::string> task_error;
    // A failure here does not end the call: the project is looked up as well, and the two outcomes
    // are weighed together below.
    try {
        task = co_await models::Task::find_by_id_and_project_id(*pool_, *task_id, *project_id);
    } catch (const std::exception& e) {
        task_error = e.what();
    }
    std::optional<models::Project> project;
    std::optional<std::string> project_error;
    try {
        project = co_await models::Project::find_by_id(*pool_, *project_id);
    } catch (const std::exception& e) {
        project_error = e.what();
    }
    if (task && project) {
        Json document = Json::object();
        document["success"] = true;
        document["task"] = task_summary(*task);
        document["project_name"] = project->name;
        co_return success(document, "Failed to serialize task", true);
    }
    // A lookup that ran and found nothing decides the answer, even if the other one threw: a
    // missing task with a failed project query is reported as not found.
    if ((!task && !task_error) || (!project && !project_error)) co_return failure("Task or project not found");
    std::string details;
    // At least one error is set here. If the task query did not fail, the task was found, so it
    // must be the project query that did, and `project_error` is safe to read.
    if (task_error) details = *task_error;
    else details = *project_error;
    co_return failure("Failed to retrieve task or project", {{"details", details}});
}

// Creation

// A title and a description reach git (commit messages, the branch name) as they
// do through the task routes, under the same bounds.
std::optional<std::string> task_text_problem(const std::optional<std::string>& title,
                                             const std::optional<std::string>& description) {
    namespace limits = server::text_limits;
    // Absent fields are skipped, which lets an update pass only what it changes. The title goes
    // first, and only the first problem is reported.
    if (title) {
        if (auto problem = limits::text_problem("title", *title, limits::kTitleBytes)) return problem;
    }
    if (description) return limits::text_problem("description", *description);
    return std::nullopt;
}

asio::awaitable<ToolResult> TaskServer::create_task(CreateTaskRequest request) {
    // Checks that need no database come first, then the project, then the workflow; the insert is
    // reached only when all have passed.
    if (auto problem = task_text_problem(request.title, request.description)) co_return failure(*problem);
    // Trimming serves this test alone, refusing an id made of blanks. The lookup below uses the
    // text exactly as sent, so "abc " with a trailing space is not shortened.
    if (utils::text::trim(request.workflow_id).empty()) {
        co_return failure(
            "workflow_id is required and cannot be empty. Use 'default-spec-and-build' as the default workflow.", {},
            "workflow_id is required");
    }
    const auto project_id = Uuid::parse(request.project_id);
    if (!project_id) {
        co_return failure("Invalid project ID format. Must be a valid UUID.", {{"project_id", request.project_id}},
                          "Invalid project ID format");
    }
    bool exists = false;
    std::optional<std::string> error;
    try {
        exists = co_await models::Project::exists(*pool_, *project_id);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) {
        co_return failure("Failed to check project existence", {{"details", *error}, {"project_id", request.project_id}},
                          "Database error");
    }
    if (!exists) co_return failure("Project not found", {{"project_id", request.project_id}}, "Project not found");

    std::optional<models::Workflow> workflow;
    try {
        // A copy is moved into the query because the failure messages below still quote the
        // request's own value.
        std::string workflow_id = request.workflow_id;
        workflow = co_await models::Workflow::find_by_id(*pool_, std::move(workflow_id));
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) {
        co_return failure("Failed to validate workflow", {{"details", *error}, {"workflow_id", request.workflow_id}},
                          "Database error");
    }
    if (!workflow) {
        co_return failure("Workflow '" + request.workflow_id +
                              "' not found. Available workflow IDs can be retrieved by querying the workflows table.",
                          {{"workflow_id", request.workflow_id}}, "Workflow not found");
    }

    // The id is made here and handed to the insert, so the answer can name the task without
    // reading the row back.
    const Uuid task_id = Uuid::new_v4();
    models::CreateTask data;
    data.project_id = *project_id;
    // Copied, not moved, as the failure answer below repeats the title.
    data.title = request.title;
    data.description = request.description;
    try {
        co_await models::Task::create(*pool_, std::move(data), task_id);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) {
        co_return failure("Failed to create task",
                          {{"details", *error}, {"project_id", request.project_id}, {"title", request.title}},
                          "Failed to create task");
    }
    Json document = Json::object();
    document["success"] = true;
    document["task_id"] = task_id.to_string();
    document["message"] = "Task created successfully";
    // The task exists by now, so an answer that cannot be written is still reported as a success.
    // Calling it an error could lead a client to create the task twice.
    co_return success(document, "Task created successfully", false);
}

// Update and deletion

asio::awaitable<ToolResult> TaskServer::update_task(UpdateTaskRequest request) {
    if (auto problem = task_text_problem(request.title, request.description)) co_return failure(*problem);
    const auto project_id = Uuid::parse(request.project_id);
    if (!project_id) {
        co_return failure("Invalid project ID format. Must be a valid UUID.", {{"project_id", request.project_id}});
    }
    const auto task_id = Uuid::parse(request.task_id);
    if (!task_id) co_return failure("Invalid task ID format. Must be a valid UUID.", {{"task_id", request.task_id}});
    std::optional<models::TaskStatus> status;
    if (request.status) {
        // Settled before any query, so a wrong status word leaves title and description unchanged
        // as well.
        status = parse_task_status(*request.status);
        if (!status) {
            co_return failure(std::string("Invalid status. ") + std::string(kValidStatuses),
                              {{"provided_status", *request.status}});
        }
    }
    std::optional<models::Task> existing;
    std::optional<std::string> error;
    try {
        // Looks up by both ids, so a task that belongs to another project is reported as not found
        // and the update is never tried.
        existing = co_await models::Task::find_by_id_and_project_id(*pool_, *task_id, *project_id);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) co_return failure("Failed to retrieve task", {{"details", *error}});
    if (!existing) {
        co_return failure("Task not found in the specified project",
                          {{"task_id", request.task_id}, {"project_id", request.project_id}});
    }
    // Fields the client left out stay empty optionals. A request with none of them is not refused
    // and still reaches the update.
    models::UpdateTask changes;
    changes.title = request.title;
    changes.description = request.description;
    changes.status = status;
    std::optional<models::Task> updated;
    try {
        updated = co_await models::Task::update(*pool_, *task_id, *project_id, std::move(changes));
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) co_return failure("Failed to update task", {{"details", *error}});
    Json document = Json::object();
    document["success"] = true;
    document["message"] = "Task updated successfully";
    document["task"] = task_summary(*updated);
    // As in `create_task`, the change is already stored, so the fallback text is not marked as an
    // error.
    co_return success(document, "Task updated successfully", false);
}

asio::awaitable<ToolResult> TaskServer::delete_task(DeleteTaskRequest request) {
    const auto project_id = Uuid::parse(request.project_id);
    if (!project_id) co_return failure("Invalid project ID format");
    const auto task_id = Uuid::parse(request.task_id);
    if (!task_id) co_return failure("Invalid task ID format");

    std::optional<models::Task> task;
    std::optional<std::string> error;
    try {
        // This lookup ties the task to the project. `delete_` further down takes the task id
        // alone, so without it a task could be deleted through another project's id.
        task = co_await models::Task::find_by_id_and_project_id(*pool_, *task_id, *project_id);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) co_return failure("Failed to check task existence", {{"details", *error}});
    if (!task) co_return failure("Task not found in the specified project");

    // The row goes with its chats' rows by cascade; what runs for it and what it
    // left on disk would outlive it, so they go with it.
    std::uint64_t removed = 0;
    // Despite its name, the callback performs the deletion itself: its result is taken as the
    // number of rows removed, and `delete_` runs only when no callback was given.
    if (before_delete_) {
        try {
            // The callback gets its own copy, as `task` is still needed for the log line if it
            // fails.
            models::Task doomed = *task;
            removed = co_await before_delete_(std::move(doomed));
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (error) {
            log()->error("Deleting task {} with its work failed: {}", task->id, *error);
            co_return failure("Failed to delete task", {{"details", *error}});
        }
    } else {
        try {
            removed = co_await models::Task::delete_(*pool_, *task_id);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (error) co_return failure("Failed to delete task", {{"details", *error}});
    }
    // The lookup found the task, so zero rows means something else removed it in between.
    if (removed == 0) co_return failure("Task not found or already deleted");
    Json document = Json::object();
    document["success"] = true;
    document["message"] = "Task deleted successfully";
    // The id as the client wrote it, which may differ in form from the text the database id would
    // give.
    document["deleted_task_id"] = request.task_id;
    co_return success(document, "Task deleted successfully", false);
}

}  // namespace orvanta::server::mcp
