#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/models/chat.hpp"
#include "db/models/task.hpp"
#include "db/pool.hpp"

namespace orvanta::db::models {

enum class ExecutionProcessStatus { Running, Completed, Failed, Killed };
enum class ExecutionProcessRunReason { SetupScript, CleanupScript, CodingAgent, DevServer, Terminal };

}  // namespace orvanta::db::models

template <>
struct orvanta::db::sqlite::EnumTexts<orvanta::db::models::ExecutionProcessStatus> {
    static constexpr std::string_view name = "ExecutionProcessStatus";
    static constexpr std::array<std::string_view, 4> texts = {"running", "completed", "failed", "killed"};
};

template <>
struct orvanta::db::sqlite::EnumTexts<orvanta::db::models::ExecutionProcessRunReason> {
    static constexpr std::string_view name = "ExecutionProcessRunReason";
    static constexpr std::array<std::string_view, 5> texts = {"setupscript", "cleanupscript", "codingagent",
                                                              "devserver", "terminal"};
};

namespace orvanta::db::models {

struct ExecutionContext;
struct BeforeHeadBackfillRow;
struct RecordedProcessGroup;
struct OrphanedProcess;

/// The input of `ExecutionProcess::create`.
struct CreateExecutionProcess {
    // Not an aggregate (see DbPool::run): no braced temporaries of it.
    CreateExecutionProcess() = default;
    CreateExecutionProcess(Uuid chat_id_, Json executor_action_, ExecutionProcessRunReason run_reason_)
        : chat_id(chat_id_), executor_action(std::move(executor_action_)), run_reason(run_reason_) {}
    Uuid chat_id;
    /// The `ExecutorAction` in its JSON form; stored as compact text.
    Json executor_action;
    ExecutionProcessRunReason run_reason = ExecutionProcessRunReason::SetupScript;
};

/// One run of a script, terminal or agent turn in a chat, with its chat's role.
struct ExecutionProcess {
    Uuid id;
    Uuid chat_id;
    ChatRole chat_role = ChatRole::Main;
    ExecutionProcessRunReason run_reason = ExecutionProcessRunReason::SetupScript;
    /// The stored action as read: any JSON value. Reading it as an
    /// `ExecutorAction` (or keeping it unparsed) is the executor layer's.
    Json executor_action;
    std::optional<std::string> before_head_commit;
    std::optional<std::string> after_head_commit;
    ExecutionProcessStatus status = ExecutionProcessStatus::Running;
    std::optional<std::int64_t> exit_code;
    bool dropped = false;
    DateTime started_at;
    std::optional<DateTime> completed_at;
    DateTime created_at;
    DateTime updated_at;

    /// The fourteen process columns in the order above.
    static ExecutionProcess from_row(const sqlite::Row& row);

    /// Inserts a running process (times from one reading of the clock) and reads
    /// it back.
    static boost::asio::awaitable<ExecutionProcess> create(DbPool& pool, CreateExecutionProcess data, Uuid id,
                                                           std::optional<std::string> before_head_commit);
    static boost::asio::awaitable<std::optional<ExecutionProcess>> find_by_id(DbPool& pool, Uuid id);
    static boost::asio::awaitable<std::optional<ExecutionProcess>> find_by_rowid(DbPool& pool, std::int64_t rowid);
    /// Oldest first; dropped processes only when `show_soft_deleted`.
    static boost::asio::awaitable<std::vector<ExecutionProcess>> find_by_chat_id(DbPool& pool, Uuid chat_id,
                                                                                 bool show_soft_deleted);
    /// The chat's processes and those of its sub-chats, merged, oldest first.
    static boost::asio::awaitable<std::vector<ExecutionProcess>> find_by_chat_id_with_subchats(
        DbPool& pool, Uuid chat_id, bool show_soft_deleted);
    /// One statement for all chats; an empty list runs nothing.
    static boost::asio::awaitable<std::vector<ExecutionProcess>> find_by_chat_ids(DbPool& pool,
                                                                                  std::vector<Uuid> chat_ids,
                                                                                  bool show_soft_deleted);
    static boost::asio::awaitable<std::optional<ExecutionProcess>> find_latest_by_chat_and_run_reason(
        DbPool& pool, Uuid chat_id, ExecutionProcessRunReason run_reason);
    /// find_latest_by_chat_and_run_reason on `c`, inside the caller's transaction if there is one.
    static std::optional<ExecutionProcess> read_latest_by_chat_and_run_reason(sqlite::Connection& c, Uuid chat_id,
                                                                              ExecutionProcessRunReason run_reason);
    static boost::asio::awaitable<std::vector<ExecutionProcess>> find_by_task_id_and_run_reason(
        DbPool& pool, Uuid task_id, ExecutionProcessRunReason run_reason);
    /// Every running process, dropped ones included, oldest first.
    static boost::asio::awaitable<std::vector<ExecutionProcess>> find_running(DbPool& pool);
    static boost::asio::awaitable<std::vector<ExecutionProcess>> find_running_dev_servers_by_project(DbPool& pool,
                                                                                                     Uuid project_id);
    /// The agent session id to resume: that of the newest kept coding-agent turn
    /// of exactly this chat whose session has one.
    static boost::asio::awaitable<std::optional<std::string>> find_latest_session_id_by_chat(DbPool& pool,
                                                                                             Uuid chat_id);
    /// find_latest_session_id_by_chat on `c`, inside the caller's transaction if there is one.
    static std::optional<std::string> read_latest_session_id_by_chat(sqlite::Connection& c, Uuid chat_id);
    /// The after-run commit of the chat's process created just before `process_id`.
    static boost::asio::awaitable<std::optional<std::string>> find_prev_after_head_commit(DbPool& pool,
                                                                                          Uuid chat_id,
                                                                                          Uuid process_id);
    static boost::asio::awaitable<std::optional<Uuid>> find_task_id(DbPool& pool, Uuid process_id);
    static boost::asio::awaitable<std::vector<BeforeHeadBackfillRow>> find_missing_before_head_commits(
        DbPool& pool);

    /// Sets status, exit code and completion time (none for "running").
    static boost::asio::awaitable<void> update_completion(DbPool& pool, Uuid id, ExecutionProcessStatus status,
                                                          std::optional<std::int64_t> exit_code);
    static boost::asio::awaitable<void> update_after_head_commit(DbPool& pool, Uuid id, std::string commit);
    static boost::asio::awaitable<void> update_before_head_commit(DbPool& pool, Uuid id, std::string commit);
    /// Records the process group a running process leads, with its leader's identity
    /// (see executors::process_identity), for the start-up after a crash.
    static boost::asio::awaitable<void> record_process_group(DbPool& pool, Uuid id, std::int64_t group_id,
                                                             std::optional<std::string> leader);
    /// Every process still "running", with the group recorded for it (if any), oldest first.
    static boost::asio::awaitable<std::vector<RecordedProcessGroup>> find_running_process_groups(DbPool& pool);
    /// Every process still "running" with its chat's task and worktree folder, oldest first.
    static boost::asio::awaitable<std::vector<OrphanedProcess>> find_orphaned(DbPool& pool);
    /// Closes a process that an earlier run of the server left "running": "failed",
    /// no exit code, completed at `completed_at`, and its after-run commit when one
    /// is given. On `c`, inside the caller's transaction.
    static void close_orphaned(sqlite::Connection& c, Uuid id, const DateTime& completed_at,
                               const std::optional<std::string>& after_head_commit);
    /// Marks `process_id` and every later kept process of the chat dropped;
    /// returns how many were marked.
    static boost::asio::awaitable<std::uint64_t> drop_at_and_after(DbPool& pool, Uuid chat_id, Uuid process_id);
    /// True only for an existing process whose status is "killed"; every failure is false.
    static boost::asio::awaitable<bool> was_killed(DbPool& pool, Uuid id);
    static boost::asio::awaitable<std::optional<Chat>> parent_chat(DbPool& pool, const ExecutionProcess& process);
    /// The process, its chat and that chat's task; RowNotFound when one is missing.
    static boost::asio::awaitable<ExecutionContext> load_context(DbPool& pool, Uuid process_id);
};

struct ExecutionContext {
    ExecutionProcess execution_process;
    Chat chat;
    Task task;
};

/// The process group recorded for a running process.
struct RecordedProcessGroup {
    Uuid id;
    std::optional<std::int64_t> group_id;
    std::optional<std::string> leader;
};

/// A process left "running" by an earlier run of the server.
struct OrphanedProcess {
    Uuid id;
    Uuid chat_id;
    /// Both none when the chat row is gone.
    std::optional<Uuid> task_id;
    std::optional<std::string> container_ref;
};

/// A process with an after-run commit but no before-run commit.
struct BeforeHeadBackfillRow {
    Uuid id;
    Uuid chat_id;
    std::optional<std::string> after_head_commit;
    std::optional<std::string> prev_after_head_commit;
    std::string base_branch;
    std::string git_repo_path;
};

/// The error of execution-process operations at the service and HTTP level.
class ExecutionProcessError : public std::runtime_error {
public:
    enum class Kind { Database, ExecutionProcessNotFound, CreateFailed, UpdateFailed, InvalidExecutorAction };

    static ExecutionProcessError database(const DatabaseError& e) {
        return ExecutionProcessError(Kind::Database, e.what());
    }
    static ExecutionProcessError not_found() {
        return ExecutionProcessError(Kind::ExecutionProcessNotFound, "Execution process not found");
    }
    static ExecutionProcessError create_failed(std::string_view detail) {
        return ExecutionProcessError(Kind::CreateFailed, "Failed to create execution process: " + std::string(detail));
    }
    static ExecutionProcessError update_failed(std::string_view detail) {
        return ExecutionProcessError(Kind::UpdateFailed, "Failed to update execution process: " + std::string(detail));
    }
    static ExecutionProcessError invalid_executor_action() {
        return ExecutionProcessError(Kind::InvalidExecutorAction, "Invalid executor action format");
    }

    Kind kind() const { return kind_; }

private:
    ExecutionProcessError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

}  // namespace orvanta::db::models
