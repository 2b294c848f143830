#pragma once

// The six task tools of the MCP endpoint: their parameter records and input
// schemas, the common result form, and the tools' work over the database pool.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "db/models/project.hpp"
#include "db/models/task.hpp"
#include "db/pool.hpp"
#include "utils/json/error.hpp"
#include "utils/uuid.hpp"

namespace orvanta::server::mcp {

using Json = utils::json::Json;

/// A JSON-RPC error the dispatch sends instead of a result (no data member).
struct ProtocolError {
    int code = 0;
    std::string message;
};

inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

/// What "tools/call" answers: one pretty-printed JSON text and the error flag.
struct ToolResult {
    std::string text;
    bool is_error = false;

    /// The MCP call-tool result object.
    Json to_json() const;
};

using ToolOutcome = std::variant<ToolResult, ProtocolError>;

// Parameter records

struct ListTasksRequest {
    std::string project_id;
    std::optional<std::string> status;
    std::optional<std::int32_t> limit;
};

struct CreateTaskRequest {
    std::string project_id;
    std::string title;
    std::optional<std::string> description;
    std::string workflow_id;
};

struct GetTaskRequest {
    std::string project_id;
    std::string task_id;
};

struct UpdateTaskRequest {
    std::string project_id;
    std::string task_id;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> status;
};

struct DeleteTaskRequest {
    std::string project_id;
    std::string task_id;
};

/// The advertised input schema of each record, computed once and shared.
const std::shared_ptr<const Json>& empty_object_schema();
const std::shared_ptr<const Json>& list_tasks_schema();
const std::shared_ptr<const Json>& create_task_schema();
const std::shared_ptr<const Json>& get_task_schema();
const std::shared_ptr<const Json>& update_task_schema();
const std::shared_ptr<const Json>& delete_task_schema();

/// Reads a call's arguments (absent reads as {}) into a record; the -32602
/// "failed to deserialize parameters: ..." error when they do not fit.
std::variant<ListTasksRequest, ProtocolError> extract_list_tasks(const Json* arguments);
std::variant<CreateTaskRequest, ProtocolError> extract_create_task(const Json* arguments);
std::variant<GetTaskRequest, ProtocolError> extract_get_task(const Json* arguments);
std::variant<UpdateTaskRequest, ProtocolError> extract_update_task(const Json* arguments);
std::variant<DeleteTaskRequest, ProtocolError> extract_delete_task(const Json* arguments);

// Status words and printed records

/// Lenient: lower-cases the whole text, then accepts the stored words and their
/// hyphenated, underscored and common alternative spellings.
std::optional<db::models::TaskStatus> parse_task_status(std::string_view text);
/// The word a printed task shows ("in-progress", "in-review", ...).
std::string_view task_status_word(db::models::TaskStatus status);
/// RFC 3339 in UTC with "+00:00", a fraction only when it is not zero.
std::string time_text(const utils::DateTime& t);

struct ChatFlags {
    bool has_in_progress_chat = false;
    bool has_merged_chat = false;
    bool last_chat_failed = false;
};

/// The task as the tools print it; flags null when not given.
Json task_summary(const db::models::Task& task, std::optional<ChatFlags> flags = std::nullopt);
Json project_summary(const db::models::Project& project);

/// Writes the document pretty-printed (two spaces, no trailing newline);
/// throws when a string is not valid UTF-8.
std::string pretty(const Json& document);

// The tools

/// Deletes a task for `delete_task` with what goes with it (stopping the task's
/// processes, removing its worktrees): the number of tasks deleted, 0 when it was
/// gone; throwing fails the deletion. Without one the tool deletes the row alone.
using TaskDeletion = std::function<boost::asio::awaitable<std::uint64_t>(db::models::Task)>;

/// One MCP session's tool set over the shared pool.
class TaskServer {
public:
    using Handler = std::function<boost::asio::awaitable<ToolOutcome>(TaskServer&, const Json* arguments)>;

    struct ToolEntry {
        std::string name;
        std::string description;
        std::shared_ptr<const Json> input_schema;
        Handler handler;
    };

    TaskServer(std::shared_ptr<db::DbPool> pool, TaskDeletion before_delete = {});

    /// The tool of that exact name, or null.
    const ToolEntry* find(std::string_view name) const;
    const std::unordered_map<std::string, ToolEntry>& tools() const { return tool_table_; }

    db::DbPool& pool() { return *pool_; }
    const TaskDeletion& before_delete() const { return before_delete_; }

    boost::asio::awaitable<ToolResult> list_projects();
    boost::asio::awaitable<ToolResult> list_tasks(ListTasksRequest request);
    boost::asio::awaitable<ToolResult> get_task(GetTaskRequest request);
    boost::asio::awaitable<ToolResult> create_task(CreateTaskRequest request);
    boost::asio::awaitable<ToolResult> update_task(UpdateTaskRequest request);
    boost::asio::awaitable<ToolResult> delete_task(DeleteTaskRequest request);

private:
    std::shared_ptr<db::DbPool> pool_;
    TaskDeletion before_delete_;
    std::unordered_map<std::string, ToolEntry> tool_table_;
};

/// The text the server gives clients in its handshake.
std::string_view server_instructions();

}  // namespace orvanta::server::mcp
