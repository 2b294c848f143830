/*
 * Stores and queries the processes run for chats, from the insert as running, through completion,
 * to soft deletion by the dropped flag. Reads that return whole processes share one SELECT, whose
 * columns from_row decodes by position. Methods taking a pool run their SQL through pool.run,
 * while those taking a connection work inside whatever transaction the caller holds. Commit hashes
 * before and after a run are written separately from its status, so a finished row may still lack
 * either of them.
 */
#include "db/models/execution_process.hpp"

#include "utils/json/writer.hpp"
#include "utils/log.hpp"

namespace orvanta::db::models {

namespace {

// The column order is a contract with from_row, which reads by index: a column added or moved here
// must change there too. The role comes from the chat, so the inner join hides a process whose
// chat row is gone. The text ends in a space and before any WHERE, which lets callers append
// either a condition or a further JOIN.
constexpr std::string_view kSelect =
    "SELECT ep.id AS id, ep.chat_id AS chat_id, c.chat_role AS chat_role, ep.run_reason AS run_reason, "
    "ep.executor_action AS executor_action, ep.before_head_commit AS before_head_commit, "
    "ep.after_head_commit AS after_head_commit, ep.status AS status, ep.exit_code AS exit_code, "
    "ep.dropped AS dropped, ep.started_at AS started_at, ep.completed_at AS completed_at, "
    "ep.created_at AS created_at, ep.updated_at AS updated_at "
    "FROM execution_processes ep JOIN chats c ON ep.chat_id = c.id ";

// The clause is pasted into the SQL as it is, so values belong in bound parameters and not in the
// text.
std::string select_where(std::string_view where) { return std::string(kSelect) + std::string(where); }

}  // namespace

// Indexes 0 to 13 follow the aliases in kSelect. Columns that may be NULL are read as optionals:
// both commits, the exit code and the completion time.
ExecutionProcess ExecutionProcess::from_row(const sqlite::Row& row) {
    ExecutionProcess p;
    p.id = row.get<Uuid>(0);
    p.chat_id = row.get<Uuid>(1);
    p.chat_role = row.get<ChatRole>(2);
    p.run_reason = row.get<ExecutionProcessRunReason>(3);
    p.executor_action = row.get<Json>(4);
    p.before_head_commit = row.get<std::optional<std::string>>(5);
    p.after_head_commit = row.get<std::optional<std::string>>(6);
    p.status = row.get<ExecutionProcessStatus>(7);
    p.exit_code = row.get<std::optional<std::int64_t>>(8);
    p.dropped = row.get<bool>(9);
    p.started_at = row.get<DateTime>(10);
    p.completed_at = row.get<std::optional<DateTime>>(11);
    p.created_at = row.get<DateTime>(12);
    p.updated_at = row.get<DateTime>(13);
    return p;
}

boost::asio::awaitable<ExecutionProcess> ExecutionProcess::create(DbPool& pool, CreateExecutionProcess data, Uuid id,
                                                                  std::optional<std::string> before_head_commit) {
    // One timestamp serves started_at, created_at and updated_at, so the three are equal on a new
    // row.
    const DateTime now = DateTime::now();
    std::string action = utils::json::to_compact(data.executor_action);
    co_await pool.run([&](sqlite::Connection& c) {
        // Eleven values fill eleven placeholders; after_head_commit is a literal NULL and takes
        // none. The exit code and completion time are bound as NULL because the process has only
        // just started, and dropped is left to the column's default.
        c.execute(
            "INSERT INTO execution_processes ("
            "id, chat_id, run_reason, executor_action, before_head_commit, "
            "after_head_commit, status, exit_code, started_at, completed_at, created_at, updated_at"
            ") VALUES (?, ?, ?, ?, ?, NULL, ?, ?, ?, ?, ?, ?)",
            id, data.chat_id, data.run_reason, action, before_head_commit, ExecutionProcessStatus::Running,
            std::nullopt, now, std::nullopt, now, now);
    });
    // The row is read back instead of being built from the input, because chat_role is stored on
    // the chat and not in this table. This is a second pool.run after the insert, so a row that
    // cannot be found by then ends in RowNotFound.
    auto created = co_await find_by_id(pool, id);
    if (!created) throw RowNotFound();
    co_return std::move(*created);
}

boost::asio::awaitable<std::optional<ExecutionProcess>> ExecutionProcess::find_by_id(DbPool& pool, Uuid id) {
    // Capturing by reference works here because id is a by-value parameter: it lives in the
    // coroutine frame until the awaited run has finished.
    co_return co_await pool.run([&](sqlite::Connection& c) { return c.query_optional<ExecutionProcess>(select_where("WHERE ep.id = ?"), id); });
}

boost::asio::awaitable<std::optional<ExecutionProcess>> ExecutionProcess::find_by_rowid(DbPool& pool,
                                                                                        std::int64_t rowid) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return c.query_optional<ExecutionProcess>(select_where("WHERE ep.rowid = ?"), rowid);
    });
}

boost::asio::awaitable<std::vector<ExecutionProcess>> ExecutionProcess::find_by_chat_id(DbPool& pool, Uuid chat_id,
                                                                                        bool show_soft_deleted) {
    // The flag is bound into the condition itself: true makes the bracket hold for each row, false
    // leaves only rows that are not dropped. One statement thus serves both cases.
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return c.query_all<ExecutionProcess>(
            select_where("WHERE ep.chat_id = ? AND (? OR ep.dropped = FALSE) ORDER BY ep.created_at ASC"), chat_id,
            show_soft_deleted);
    });
}

boost::asio::awaitable<std::vector<ExecutionProcess>> ExecutionProcess::find_by_chat_id_with_subchats(
    DbPool& pool, Uuid chat_id, bool show_soft_deleted) {
    // The chat id is bound twice, once to match the chat itself and once to match sub-chats that
    // name it as their main chat. Given a sub-chat's id, only that sub-chat's own processes come
    // back.
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return c.query_all<ExecutionProcess>(
            select_where("WHERE (c.id = ? OR c.main_chat_id = ?) AND (? OR ep.dropped = FALSE) "
                         "ORDER BY ep.created_at ASC"),
            chat_id, chat_id, show_soft_deleted);
    });
}

boost::asio::awaitable<std::vector<ExecutionProcess>> ExecutionProcess::find_by_chat_ids(DbPool& pool,
                                                                                         std::vector<Uuid> chat_ids,
                                                                                         bool show_soft_deleted) {
    // No ids means no rows, so the database is not asked and no empty IN list is built.
    if (chat_ids.empty()) co_return std::vector<ExecutionProcess>{};
    co_return co_await pool.run([&](sqlite::Connection& c) {
        // The placeholder count must equal the number of ids bound. With three ids, parameters one
        // to three are the ids and the fourth is the flag, so the flag has to stay last.
        return c.query_all<ExecutionProcess>(
            select_where("WHERE ep.chat_id IN (" + sqlite::placeholders(chat_ids.size()) + ") AND (" + "?" +
                         " OR ep.dropped = FALSE) ORDER BY ep.created_at ASC"),
            sqlite::each(chat_ids), show_soft_deleted);
    });
}

boost::asio::awaitable<std::optional<ExecutionProcess>> ExecutionProcess::find_latest_by_chat_and_run_reason(
    DbPool& pool, Uuid chat_id, ExecutionProcessRunReason run_reason) {
    co_return co_await pool.run([&](sqlite::Connection& c) { return read_latest_by_chat_and_run_reason(c, chat_id, run_reason); });
}

// Shared by the pool version above and by ChatTurnReading::read, which needs it on its own
// connection. Dropped processes are passed over, so after a drop the newest one still kept is
// returned.
std::optional<ExecutionProcess> ExecutionProcess::read_latest_by_chat_and_run_reason(sqlite::Connection& c,
                                                                                     Uuid chat_id,
                                                                                     ExecutionProcessRunReason run_reason) {
    return c.query_optional<ExecutionProcess>(
        select_where("WHERE ep.chat_id = ? AND ep.run_reason = ? AND ep.dropped = FALSE "
                     "ORDER BY ep.created_at DESC LIMIT 1"),
        chat_id, run_reason);
}

// Matches on the chat's task without looking at main_chat_id, so processes of sub-chats are
// included.
boost::asio::awaitable<std::vector<ExecutionProcess>> ExecutionProcess::find_by_task_id_and_run_reason(
    DbPool& pool, Uuid task_id, ExecutionProcessRunReason run_reason) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return c.query_all<ExecutionProcess>(
            select_where("WHERE c.task_id = ? AND ep.run_reason = ? AND ep.dropped = FALSE "
                         "ORDER BY ep.created_at ASC"),
            task_id, run_reason);
    });
}

// The dropped flag is deliberately not part of the condition: a soft-deleted process that is still
// marked running is returned too.
boost::asio::awaitable<std::vector<ExecutionProcess>> ExecutionProcess::find_running(DbPool& pool) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return c.query_all<ExecutionProcess>(select_where("WHERE ep.status = 'running' ORDER BY ep.created_at ASC"));
    });
}

boost::asio::awaitable<std::vector<ExecutionProcess>> ExecutionProcess::find_running_dev_servers_by_project(
    DbPool& pool, Uuid project_id) {
    // The clause starts with a JOIN, which is valid only because kSelect stops right after its own
    // join. The project is reached from process to chat to task.
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return c.query_all<ExecutionProcess>(
            select_where("JOIN tasks t ON c.task_id = t.id "
                         "WHERE ep.status = 'running' AND ep.run_reason = 'devserver' AND t.project_id = ? "
                         "ORDER BY ep.created_at ASC"),
            project_id);
    });
}

namespace {
// Runs without a stored session id are skipped instead of ending the search. If the newest run has
// none and the one before it has "s1", the result is "s1". Dropped runs do not count, so a chat
// whose later turns were dropped resumes from an earlier session.
constexpr const char* kLatestSessionIdSql =
    "SELECT es.session_id "
    "FROM execution_processes ep "
    "JOIN executor_sessions es ON ep.id = es.execution_process_id "
    "WHERE ep.chat_id = ?1 "
    "AND ep.run_reason = 'codingagent' "
    "AND ep.dropped = FALSE "
    "AND es.session_id IS NOT NULL "
    "ORDER BY ep.created_at DESC "
    "LIMIT 1";
}  // namespace

// The outer optional tells whether a row was found, the inner one whether its column held a value;
// callers get both folded into one.
std::optional<std::string> ExecutionProcess::read_latest_session_id_by_chat(sqlite::Connection& c, Uuid chat_id) {
    auto found = c.query_optional<std::optional<std::string>>(kLatestSessionIdSql, chat_id);
    if (!found) return std::nullopt;
    return *found;
}

boost::asio::awaitable<std::optional<std::string>> ExecutionProcess::find_latest_session_id_by_chat(DbPool& pool,
                                                                                                    Uuid chat_id) {
    const auto log = utils::logger("db::models::execution_process");
    log->info("Finding latest session id for task chat {}", chat_id);
    auto found = co_await pool.run([&](sqlite::Connection& c) {
        return c.query_optional<std::optional<std::string>>(kLatestSessionIdSql, chat_id);
    });
    if (found && *found) {
        log->info("Latest session id: Some(Some(\"{}\"))", **found);
    } else if (found) {
        log->info("Latest session id: Some(None)");
    } else {
        log->info("Latest session id: None");
    }
    if (!found) co_return std::nullopt;
    co_return *found;
}

// Looks at the directly preceding process of the chat, dropped or not, and does not search further
// back when that one has no commit. None therefore means no earlier process, an earlier one
// without a commit, or an unknown process_id, whose NULL timestamp matches nothing. The comparison
// is strict, so a process with the same created_at is not a predecessor.
boost::asio::awaitable<std::optional<std::string>> ExecutionProcess::find_prev_after_head_commit(DbPool& pool,
                                                                                                 Uuid chat_id,
                                                                                                 Uuid process_id) {
    co_return co_await pool.run([&](sqlite::Connection& c) -> std::optional<std::string> {
        auto row = c.query_optional<std::optional<std::string>>(
            "SELECT after_head_commit FROM execution_processes "
            "WHERE chat_id = ? "
            "AND created_at < (SELECT created_at FROM execution_processes WHERE id = ?) "
            "ORDER BY created_at DESC "
            "LIMIT 1",
            chat_id, process_id);
        if (!row) return std::nullopt;
        return *row;
    });
}

boost::asio::awaitable<std::optional<Uuid>> ExecutionProcess::find_task_id(DbPool& pool, Uuid process_id) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return c.query_optional<Uuid>(
            "SELECT c.task_id FROM execution_processes ep JOIN chats c ON ep.chat_id = c.id WHERE ep.id = ?1",
            process_id);
    });
}

// Finds rows that have an after commit but no before commit, with what is needed to work out the
// latter. The predecessor is the chat's process with the greatest earlier created_at: for times
// 10, 20 and 30, the row at 30 is joined to the one at 20. The row at 10 has no predecessor, and
// the LEFT JOIN keeps it with an empty previous commit; base_branch and the repository path come
// along for each row.
boost::asio::awaitable<std::vector<BeforeHeadBackfillRow>> ExecutionProcess::find_missing_before_head_commits(
    DbPool& pool) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        std::vector<BeforeHeadBackfillRow> out;
        c.for_each(
            "SELECT ep.id, ep.chat_id, ep.after_head_commit, prev.after_head_commit AS prev_after_head_commit, "
            "ta.base_branch, p.git_repo_path "
            "FROM execution_processes ep "
            "JOIN chats ta ON ta.id = ep.chat_id "
            "JOIN tasks t ON t.id = ta.task_id "
            "JOIN projects p ON p.id = t.project_id "
            "LEFT JOIN execution_processes prev "
            "ON prev.chat_id = ep.chat_id "
            "AND prev.created_at = ( "
            "SELECT max(created_at) FROM execution_processes "
            "WHERE chat_id = ep.chat_id "
            "AND created_at < ep.created_at "
            ") "
            "WHERE ep.before_head_commit IS NULL "
            "AND ep.after_head_commit IS NOT NULL",
            [&](const sqlite::Row& row) {
                // Aggregate initialisation by position: the select list, these indexes and the
                // field order of the struct have to change together.
                out.push_back(BeforeHeadBackfillRow{row.get<Uuid>(0), row.get<Uuid>(1),
                                                    row.get<std::optional<std::string>>(2),
                                                    row.get<std::optional<std::string>>(3), row.get<std::string>(4),
                                                    row.get<std::string>(5)});
            });
        return out;
    });
}

boost::asio::awaitable<void> ExecutionProcess::update_completion(DbPool& pool, Uuid id, ExecutionProcessStatus status,
                                                                 std::optional<std::int64_t> exit_code) {
    std::optional<DateTime> completed_at;
    // Any status except Running counts as finished and is stamped with the current time. Passing
    // Running writes NULL, which clears an earlier completion time, and the exit code is likewise
    // overwritten even when none is given.
    if (status != ExecutionProcessStatus::Running) completed_at = DateTime::now();
    co_await pool.run([&](sqlite::Connection& c) {
        c.execute("UPDATE execution_processes SET status = ?1, exit_code = ?2, completed_at = ?3 WHERE id = ?4", status,
                  exit_code, completed_at, id);
    });
}

boost::asio::awaitable<void> ExecutionProcess::update_after_head_commit(DbPool& pool, Uuid id, std::string commit) {
    co_await pool.run([&](sqlite::Connection& c) {
        c.execute("UPDATE execution_processes SET after_head_commit = ?1 WHERE id = ?2", commit, id);
    });
}

boost::asio::awaitable<void> ExecutionProcess::record_process_group(DbPool& pool, Uuid id, std::int64_t group_id,
                                                                   std::optional<std::string> leader) {
    // Both columns are written together, so a missing leader stores NULL and does not leave the
    // leader of a previously recorded group beside the new id.
    co_await pool.run([&](sqlite::Connection& c) {
        c.execute("UPDATE execution_processes SET process_group_id = ?1, process_group_leader = ?2 WHERE id = ?3",
                  group_id, leader, id);
    });
}

boost::asio::awaitable<std::vector<RecordedProcessGroup>> ExecutionProcess::find_running_process_groups(
    DbPool& pool) {
    // Running processes with no recorded group are returned as well, with group_id empty, so a
    // caller has to check it before use.
    co_return co_await pool.run([&](sqlite::Connection& c) {
        std::vector<RecordedProcessGroup> out;
        c.for_each(
            "SELECT id, process_group_id, process_group_leader FROM execution_processes WHERE status = 'running' "
            "ORDER BY created_at ASC",
            [&](const sqlite::Row& r) {
                RecordedProcessGroup g;
                g.id = r.get<Uuid>(0);
                g.group_id = r.get<std::optional<std::int64_t>>(1);
                g.leader = r.get<std::optional<std::string>>(2);
                out.push_back(std::move(g));
            });
        return out;
    });
}

boost::asio::awaitable<std::vector<OrphanedProcess>> ExecutionProcess::find_orphaned(DbPool& pool) {
    // The LEFT JOIN keeps a running process whose chat is gone; an inner join, as in kSelect,
    // would hide it. For such a row task_id and container_ref are empty, while chat_id is still
    // there because it is taken from the process.
    co_return co_await pool.run([&](sqlite::Connection& c) {
        std::vector<OrphanedProcess> out;
        c.for_each(
            "SELECT ep.id, ep.chat_id, c.task_id, c.container_ref FROM execution_processes ep "
            "LEFT JOIN chats c ON c.id = ep.chat_id WHERE ep.status = 'running' ORDER BY ep.created_at ASC",
            [&](const sqlite::Row& r) {
                out.push_back(OrphanedProcess{r.get<Uuid>(0), r.get<Uuid>(1), r.get<std::optional<Uuid>>(2),
                                              r.get<std::optional<std::string>>(3)});
            });
        return out;
    });
}

// Marks the process failed with no exit code. It takes a connection and a completion time from the
// caller, so several processes can be closed in one transaction with the same timestamp.
void ExecutionProcess::close_orphaned(sqlite::Connection& c, Uuid id, const DateTime& completed_at,
                                      const std::optional<std::string>& after_head_commit) {
    // Without a commit the column is left out of the update, so a hash stored earlier survives;
    // binding an empty optional would erase it.
    if (after_head_commit) {
        c.execute(
            "UPDATE execution_processes SET status = ?1, exit_code = NULL, completed_at = ?2, after_head_commit = ?3 "
            "WHERE id = ?4",
            ExecutionProcessStatus::Failed, completed_at, *after_head_commit, id);
    } else {
        c.execute("UPDATE execution_processes SET status = ?1, exit_code = NULL, completed_at = ?2 WHERE id = ?3",
                  ExecutionProcessStatus::Failed, completed_at, id);
    }
}

// Once this is set, the row no longer matches find_missing_before_head_commits.
boost::asio::awaitable<void> ExecutionProcess::update_before_head_commit(DbPool& pool, Uuid id, std::string commit) {
    co_await pool.run([&](sqlite::Connection& c) {
        c.execute("UPDATE execution_processes SET before_head_commit = ?1 WHERE id = ?2", commit, id);
    });
}

boost::asio::awaitable<std::uint64_t> ExecutionProcess::drop_at_and_after(DbPool& pool, Uuid chat_id,
                                                                          Uuid process_id) {
    // The cut is inclusive: with processes at 10, 20 and 30, naming the one at 20 drops 20 and 30.
    // Rows already dropped are excluded, so repeating the call changes nothing more. An unknown
    // process_id makes the subquery NULL, and then no row matches.
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return static_cast<std::uint64_t>(
            c.execute("UPDATE execution_processes SET dropped = TRUE "
                      "WHERE chat_id = ?1 "
                      "AND created_at >= (SELECT created_at FROM execution_processes WHERE id = ?2) "
                      "AND dropped = FALSE",
                      chat_id, process_id));
    });
}

// A missing process and a failed read both give false, so false does not prove that the process
// ended some other way.
boost::asio::awaitable<bool> ExecutionProcess::was_killed(DbPool& pool, Uuid id) {
    try {
        auto process = co_await find_by_id(pool, id);
        co_return process && process->status == ExecutionProcessStatus::Killed;
    } catch (const std::exception&) {
        co_return false;
    }
}

boost::asio::awaitable<std::optional<Chat>> ExecutionProcess::parent_chat(DbPool& pool,
                                                                          const ExecutionProcess& process) {
    co_return co_await Chat::find_by_id(pool, process.chat_id);
}

boost::asio::awaitable<ExecutionContext> ExecutionProcess::load_context(DbPool& pool, Uuid process_id) {
    // Each lookup needs an id from the row before it, so the order is fixed, and a gap at any step
    // ends in RowNotFound. No transaction spans the three reads. The rows are moved out only at
    // the end, after their ids have been used.
    auto process = co_await find_by_id(pool, process_id);
    if (!process) throw RowNotFound();
    auto chat = co_await Chat::find_by_id(pool, process->chat_id);
    if (!chat) throw RowNotFound();
    auto task = co_await Task::find_by_id(pool, chat->task_id);
    if (!task) throw RowNotFound();
    co_return ExecutionContext{std::move(*process), std::move(*chat), std::move(*task)};
}

}  // namespace orvanta::db::models
