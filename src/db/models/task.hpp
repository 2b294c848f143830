#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/models/project.hpp"
#include "db/pool.hpp"
#include "utils/json/error.hpp"

namespace orvanta::db::models {

using Json = utils::json::Json;

enum class TaskStatus { Todo, InProgress, InReview, Done, Cancelled };

}  // namespace orvanta::db::models

template <>
struct orvanta::db::sqlite::EnumTexts<orvanta::db::models::TaskStatus> {
    static constexpr std::string_view name = "TaskStatus";
    static constexpr std::array<std::string_view, 5> texts = {"todo", "inprogress", "inreview", "done", "cancelled"};
};

namespace orvanta::db::models {

struct Chat;
struct TaskRelationships;
struct TaskWithChatStatus;

/// An inactive task and its last activity (a julian day), the place where the
/// next batch of the inactivity scan goes on.
struct InactiveTask {
    Uuid id;
    double last_activity = 0;
};

/// The input of task creation.
struct CreateTask {
    // Not an aggregate (see DbPool::run): no braced temporaries of it.
    CreateTask() = default;
    Uuid project_id;
    std::string title;
    std::optional<std::string> description;
    std::optional<Uuid> parent_chat_id;
    std::optional<std::vector<Uuid>> image_ids;  ///< linked by the creating service, not stored here
    std::string workflow_id;                     ///< chosen by the creating service, not stored here
    std::optional<bool> auto_start_next_step;
    /// An `ExecutorProfileId` in its JSON form; stored as compact text.
    std::optional<Json> default_executor_profile_id;
};

/// The input of a task edit; absent values leave the stored ones.
struct UpdateTask {
    // Not an aggregate (see DbPool::run): no braced temporaries of it.
    UpdateTask() = default;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<TaskStatus> status;
    std::optional<Uuid> parent_chat_id;
    std::optional<std::vector<Uuid>> image_ids;  ///< used by the update route
    std::optional<bool> auto_start_next_step;
    std::optional<Json> default_executor_profile_id;
};

/// One row of `tasks`.
struct Task {
    Uuid id;
    Uuid project_id;
    std::string title;
    std::optional<std::string> description;
    TaskStatus status = TaskStatus::Todo;
    std::int32_t actions_required_count = 0;
    std::optional<Uuid> parent_chat_id;
    bool auto_start_next_step = false;
    /// Compact JSON text of an `ExecutorProfileId`, kept as stored.
    std::optional<std::string> default_executor_profile_id;
    std::optional<DateTime> archived_at;
    DateTime created_at;
    DateTime updated_at;

    /// The twelve task columns in the order above.
    static Task from_row(const sqlite::Row& row);

    static boost::asio::awaitable<std::optional<Task>> find_by_id(DbPool& pool, Uuid id);
    /// find_by_id on `c`, inside the caller's transaction if there is one.
    static std::optional<Task> read_by_id(sqlite::Connection& c, Uuid id);
    static boost::asio::awaitable<std::optional<Task>> find_by_rowid(DbPool& pool, std::int64_t rowid);
    /// The rows that still exist, keyed by rowid.
    static boost::asio::awaitable<std::unordered_map<std::int64_t, Task>> find_by_rowids(
        DbPool& pool, std::vector<std::int64_t> rowids);
    static boost::asio::awaitable<std::optional<Task>> find_by_id_and_project_id(DbPool& pool, Uuid id,
                                                                                 Uuid project_id);
    /// In the order the database yields them; an empty list runs nothing.
    static boost::asio::awaitable<std::vector<Task>> find_by_ids(DbPool& pool, std::vector<Uuid> ids);
    /// The tasks created from a chat, newest first.
    static boost::asio::awaitable<std::vector<Task>> find_children_by_chat_id(DbPool& pool, Uuid chat_id);
    /// Archived tasks of a project, most recently archived first.
    static boost::asio::awaitable<std::vector<Task>> find_archived_by_project_id(DbPool& pool, Uuid project_id);
    /// The project's tasks that are not archived, newest first, with their flags.
    static boost::asio::awaitable<std::vector<TaskWithChatStatus>> find_by_project_id_with_chat_status(
        DbPool& pool, Uuid project_id);
    /// One task's entry of its project's list; none when it is missing or archived.
    static boost::asio::awaitable<std::optional<TaskWithChatStatus>> find_listed_with_chat_status(DbPool& pool,
                                                                                                 Uuid id);
    /// The list entries of those tasks that are listed (not archived), keyed by id.
    static boost::asio::awaitable<std::unordered_map<Uuid, TaskWithChatStatus>> find_listed_with_chat_status_of(
        DbPool& pool, std::vector<Uuid> ids);
    static boost::asio::awaitable<std::vector<TaskWithChatStatus>> find_all_with_chat_status(DbPool& pool);
    /// The two lists above read on a connection the caller holds.
    static std::vector<TaskWithChatStatus> read_project_list(sqlite::Connection& c, Uuid project_id);
    static std::vector<TaskWithChatStatus> read_all_list(sqlite::Connection& c);
    /// Archived tasks included; an empty list runs nothing.
    static boost::asio::awaitable<std::vector<TaskWithChatStatus>> find_by_ids_with_chat_status(
        DbPool& pool, std::vector<Uuid> ids);
    /// Every task below `task_id` through the chats of each task found, each once;
    /// terminates on cycles.
    static boost::asio::awaitable<std::vector<Uuid>> find_all_subtask_ids(DbPool& pool, Uuid task_id);
    /// find_all_subtask_ids of each task, in order, on one connection.
    static boost::asio::awaitable<std::vector<std::vector<Uuid>>> find_all_subtask_ids_of_each(
        DbPool& pool, std::vector<Uuid> task_ids);
    /// Root tasks without a running process whose last activity lies before
    /// now shifted by `modifier` (an SQLite modifier such as "-7 days"), the
    /// longest idle first.
    static boost::asio::awaitable<std::vector<Uuid>> find_inactive_task_ids(DbPool& pool, std::string modifier);
    /// How many tasks find_inactive_task_ids would return.
    static boost::asio::awaitable<std::int64_t> count_inactive(DbPool& pool, std::string modifier);
    /// At most `limit` of those tasks, in the same order, beginning after `after`
    /// (a task of an earlier batch) or at the first.
    static boost::asio::awaitable<std::vector<InactiveTask>> find_inactive_batch(DbPool& pool, std::string modifier,
                                                                                 std::optional<InactiveTask> after,
                                                                                 std::int64_t limit);
    static boost::asio::awaitable<bool> exists(DbPool& pool, Uuid id, Uuid project_id);
    static boost::asio::awaitable<std::optional<Project>> parent_project(DbPool& pool, const Task& task);

    /// Inserts a "todo" task with no required actions.
    static boost::asio::awaitable<Task> create(DbPool& pool, CreateTask data, Uuid id);
    /// Changes the given values only; RowNotFound when no task has this id in
    /// this project.
    static boost::asio::awaitable<Task> update(DbPool& pool, Uuid id, Uuid project_id, UpdateTask data);
    static boost::asio::awaitable<void> update_status(DbPool& pool, Uuid id, TaskStatus status);
    static boost::asio::awaitable<void> update_actions_required_count(DbPool& pool, Uuid id, std::int32_t count);
    static boost::asio::awaitable<void> update_status_and_actions_required_count(DbPool& pool, Uuid id,
                                                                                  TaskStatus status,
                                                                                  std::int32_t count);
    /// One statement for the whole list; an empty list runs nothing.
    static boost::asio::awaitable<void> archive_many(DbPool& pool, std::vector<Uuid> ids);
    static boost::asio::awaitable<void> unarchive_many(DbPool& pool, std::vector<Uuid> ids);
    /// The number of rows deleted (0 or 1).
    static boost::asio::awaitable<std::uint64_t> delete_(DbPool& pool, Uuid id);

    /// The neighbourhood of a chat in the task tree (defined with the chat lists).
    static boost::asio::awaitable<TaskRelationships> find_relationships_for_chat(DbPool& pool, const Chat& chat);

    /// The title alone without a description, else "Title: <title>\n\nDescription:<description>".
    static std::string to_prompt(const Task& task);
    /// The stored profile text read as one JSON value (white space may follow
    /// it) when it is an object or an array; none when absent or unreadable.
    /// Reading it as an `ExecutorProfileId` is the executor layer's.
    static std::optional<Json> get_default_executor_profile_id(const Task& task);
};

/// A task with facts about its chats, as the task lists return it.
struct TaskWithChatStatus {
    Task task;
    bool has_in_progress_chat = false;
    bool has_merged_chat = false;
    bool last_chat_failed = false;
    bool is_started = false;
    std::optional<std::string> branch;
    std::string base_branch;
};

/// One result row of the task-list statements.
struct TaskWithChatStatusRow {
    Task task;
    std::int64_t has_in_progress_chat = 0;
    std::int64_t last_chat_failed = 0;
    std::int64_t is_started = 0;
    std::optional<std::string> branch;
    std::string base_branch;

    /// Reads the 17 columns by name; the first unreadable one fails the row.
    static TaskWithChatStatusRow from_row(const sqlite::Row& row);
    TaskWithChatStatus into_record() &&;
};

}  // namespace orvanta::db::models
