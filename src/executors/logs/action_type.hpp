#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "utils/json/record.hpp"

// What an agent did with a tool, in the ten forms the web application knows how to
// show. Every executor maps its agent's own tool calls onto these records.
namespace orvanta::executors::logs {

using utils::json::Json;

// FileChange (tag "action")

struct FileWrite {
    std::string content;
    bool operator==(const FileWrite&) const = default;
};
struct FileDelete {
    bool operator==(const FileDelete&) const = default;
};
struct FileRename {
    std::string new_path;
    bool operator==(const FileRename&) const = default;
};
struct FileEdit {
    std::string unified_diff;
    /// Whether the hunk headers carry the file's real line numbers.
    bool has_line_numbers = false;
    bool operator==(const FileEdit&) const = default;
};

/// One change of a file edit: "write", "delete", "rename" or "edit".
using FileChange = std::variant<FileWrite, FileDelete, FileRename, FileEdit>;

// Command results

struct ExitCode {
    std::int32_t code = 0;
    bool operator==(const ExitCode&) const = default;
};
struct ExitSuccess {
    bool success = false;
    bool operator==(const ExitSuccess&) const = default;
};

/// How a command ended (tag "type"): "exit_code" or "success".
using CommandExitStatus = std::variant<ExitCode, ExitSuccess>;

struct CommandRunResult {
    std::optional<CommandExitStatus> exit_status;
    std::optional<std::string> output;
    bool operator==(const CommandRunResult&) const = default;
};

// Generic tool results

/// How a tool result's value is shown; written as the object {"type": "markdown"|"json"}.
enum class ToolResultValueType { Markdown, Json };

struct ToolResult {
    ToolResultValueType type = ToolResultValueType::Markdown;
    Json value;
    bool operator==(const ToolResult&) const = default;
};

struct TodoItem {
    std::string content;
    std::string status;
    std::optional<std::string> priority;
    bool operator==(const TodoItem&) const = default;
};

// ActionType (tag "action")

struct FileReadAction {
    std::string path;
    bool operator==(const FileReadAction&) const = default;
};
struct FileEditAction {
    std::string path;
    std::vector<FileChange> changes;
    bool operator==(const FileEditAction&) const = default;
};
struct CommandRunAction {
    std::string command;
    std::optional<CommandRunResult> result;
    bool operator==(const CommandRunAction&) const = default;
};
struct SearchAction {
    std::string query;
    bool operator==(const SearchAction&) const = default;
};
struct WebFetchAction {
    std::string url;
    bool operator==(const WebFetchAction&) const = default;
};
struct ToolAction {
    std::string tool_name;
    /// The tool's input as the agent gave it; a JSON null reads as absent.
    std::optional<Json> arguments;
    std::optional<ToolResult> result;
    bool operator==(const ToolAction&) const = default;
};
struct TaskCreateAction {
    std::string description;
    bool operator==(const TaskCreateAction&) const = default;
};
struct PlanPresentationAction {
    std::string plan;
    bool operator==(const PlanPresentationAction&) const = default;
};
struct TodoManagementAction {
    std::vector<TodoItem> todos;
    std::string operation;
    bool operator==(const TodoManagementAction&) const = default;
};
struct OtherAction {
    std::string description;
    bool operator==(const OtherAction&) const = default;
};

using ActionType = std::variant<FileReadAction, FileEditAction, CommandRunAction, SearchAction, WebFetchAction,
                                ToolAction, TaskCreateAction, PlanPresentationAction, TodoManagementAction,
                                OtherAction>;

/// Writers of the JSON forms: tag key first, every field written (absent ones as null).
Json file_change_to_json(const FileChange& change);
Json command_exit_status_to_json(const CommandExitStatus& status);
Json command_run_result_to_json(const CommandRunResult& result);
Json tool_result_to_json(const ToolResult& result);
Json todo_item_to_json(const TodoItem& item);
Json action_type_to_json(const ActionType& action);

/// Strict readers: throw utils::json::DecodeError for anything but the complete record.
FileChange file_change_from_json(const Json& j);
CommandRunResult command_run_result_from_json(const Json& j);
ToolResult tool_result_from_json(const Json& j);
TodoItem todo_item_from_json(const Json& j);
ActionType action_type_from_json(const Json& j);

// Codecs so the records nest inside other records of the JSON kit.
struct FileChangeCodec {
    static FileChange decode(const Json& j) { return file_change_from_json(j); }
    static Json encode(const FileChange& v) { return file_change_to_json(v); }
};
FileChangeCodec json_codec(FileChange*);

struct CommandRunResultCodec {
    static CommandRunResult decode(const Json& j) { return command_run_result_from_json(j); }
    static Json encode(const CommandRunResult& v) { return command_run_result_to_json(v); }
};
CommandRunResultCodec json_codec(CommandRunResult*);

struct ToolResultCodec {
    static ToolResult decode(const Json& j) { return tool_result_from_json(j); }
    static Json encode(const ToolResult& v) { return tool_result_to_json(v); }
};
ToolResultCodec json_codec(ToolResult*);

struct TodoItemCodec {
    static TodoItem decode(const Json& j) { return todo_item_from_json(j); }
    static Json encode(const TodoItem& v) { return todo_item_to_json(v); }
};
TodoItemCodec json_codec(TodoItem*);

struct ActionTypeCodec {
    static ActionType decode(const Json& j) { return action_type_from_json(j); }
    static Json encode(const ActionType& v) { return action_type_to_json(v); }
};
ActionTypeCodec json_codec(ActionType*);

}  // namespace orvanta::executors::logs
