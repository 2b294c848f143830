/*
 * Reads and writes `tasks` rows and builds the task lists that add what a task's chats are doing.
 * Plain reads share one column list, which from_row decodes by position. Lists take their flags
 * and branches from `task_activity`: list_statement joins it in SQL for read_list, while
 * read_board pairs the two tables in memory for a single project. Both ways must yield the same
 * values for the same task, so a change to one belongs in the other. Methods that take a
 * Connection run inside the caller's work, and the awaitable ones go through the pool.
 */
#include "db/models/task.hpp"

#include <endian.h>

#include <algorithm>
#include <cstring>

#include "utils/json/reader.hpp"
#include "utils/json/writer.hpp"

namespace orvanta::db::models {

namespace {

// These twelve columns fill indexes 0 to 11 of from_row. find_by_rowids appends rowid after them
// and reads it at 12, so a new column here shifts that index too.
constexpr std::string_view kColumns =
    "id, project_id, title, description, status, actions_required_count, parent_chat_id, auto_start_next_step, "
    "default_executor_profile_id, archived_at, created_at, updated_at";

std::string select_where(std::string_view where) {
    return "SELECT " + std::string(kColumns) + " FROM tasks " + std::string(where);
}

// RETURNING hands back the changed row from the same statement, so no other write can slip in
// between the change and the read.
std::string returning(std::string_view statement) {
    return std::string(statement) + " RETURNING " + std::string(kColumns);
}

// An absent profile stays absent and is bound as NULL: create stores that NULL, while update takes
// it as "keep the stored profile".
std::optional<std::string> profile_text(const std::optional<Json>& profile) {
    if (!profile) return std::nullopt;
    return utils::json::to_compact(*profile);
}

// The flags look only at setup, clean-up and coding-agent runs in any chat of
// the task; branch and base branch come from the task's newest chat. What they
// are computed from is kept per task in `task_activity` by triggers on tasks,
// chats and processes, so a list costs one lookup per task besides the task (a
// project's board avoids even that: read_board).
std::string list_statement(bool base_branch_defaults_to_main, std::string_view where) {
    // The LEFT JOIN keeps a task that has no activity row; its `a` columns are then NULL. NULL > 0
    // and NULL IN (...) are not true, so both CASEs fall to 0, and is_started is 0 as well. The
    // column aliases must match ListColumns::kNames, which looks them up by name.
    std::string sql = R"(SELECT
  t.id                            AS id,
  t.project_id                    AS project_id,
  t.title                         AS title,
  t.description                   AS description,
  t.status                        AS status,
  t.actions_required_count        AS actions_required_count,
  t.parent_chat_id                AS parent_chat_id,
  t.auto_start_next_step          AS auto_start_next_step,
  t.default_executor_profile_id   AS default_executor_profile_id,
  t.archived_at                   AS archived_at,
  t.created_at                    AS created_at,
  t.updated_at                    AS updated_at,
  CASE WHEN a.running_runs > 0 THEN 1 ELSE 0 END AS has_in_progress_chat,
  CASE WHEN a.last_run_status IN ('failed','killed') THEN 1 ELSE 0 END AS last_chat_failed,
  CASE WHEN a.last_run_status IS NULL THEN 0 ELSE 1 END AS is_started,
  a.latest_branch                 AS branch,
  )";
    // For a task without chats the first form gives "main" and the second NULL, which
    // ListColumns::read turns into "". Only find_by_ids_with_chat_status asks for the first.
    sql += base_branch_defaults_to_main ? "COALESCE(a.latest_base_branch, 'main') AS base_branch"
                                        : "a.latest_base_branch AS base_branch";
    sql += R"(
FROM tasks t
LEFT JOIN task_activity a ON a.task_id = t.id
)";
    // `where` must not bring its own ORDER BY, since one is appended after it.
    sql += where;
    sql += "\nORDER BY t.created_at DESC";
    return sql;
}

}  // namespace

// The indexes follow kColumns, so this fits statements built by select_where and returning, not
// the list statements' wider rows.
Task Task::from_row(const sqlite::Row& row) {
    Task t;
    t.id = row.get<Uuid>(0);
    t.project_id = row.get<Uuid>(1);
    t.title = row.get<std::string>(2);
    t.description = row.get<std::optional<std::string>>(3);
    t.status = row.get<TaskStatus>(4);
    t.actions_required_count = row.get<std::int32_t>(5);
    t.parent_chat_id = row.get<std::optional<Uuid>>(6);
    t.auto_start_next_step = row.get<bool>(7);
    t.default_executor_profile_id = row.get<std::optional<std::string>>(8);
    t.archived_at = row.get<std::optional<DateTime>>(9);
    t.created_at = row.get<DateTime>(10);
    t.updated_at = row.get<DateTime>(11);
    return t;
}

namespace {
/// The 17 result columns of the task-list statements, found by name once per statement.
struct ListColumns {
    // The position in this array is the index that read uses: `at[4]` is where "status" was found
    // in the result. Add new names at the end, or renumber read.
    static constexpr std::array<std::string_view, 17> kNames = {
        "id", "project_id", "title", "description", "status", "actions_required_count", "parent_chat_id",
        "auto_start_next_step", "default_executor_profile_id", "archived_at", "created_at", "updated_at",
        "has_in_progress_chat", "last_chat_failed", "is_started", "branch", "base_branch"};
    std::array<int, 17> at{};

    // The lookup by name is done here once; read then uses plain numbers for all further rows of
    // the statement.
    explicit ListColumns(const sqlite::Row& row) {
        for (std::size_t i = 0; i < kNames.size(); ++i) at[i] = row.index(kNames[i]);
    }

    // `row` must come from the statement whose row built this object, because the stored positions
    // hold for that statement alone.
    TaskWithChatStatusRow read(const sqlite::Row& row) const {
        TaskWithChatStatusRow r;
        Task& t = r.task;
        t.id = row.get<Uuid>(at[0]);
        t.project_id = row.get<Uuid>(at[1]);
        t.title = row.get<std::string>(at[2]);
        t.description = row.get<std::optional<std::string>>(at[3]);
        t.status = row.get<TaskStatus>(at[4]);
        t.actions_required_count = row.get<std::int32_t>(at[5]);
        t.parent_chat_id = row.get<std::optional<Uuid>>(at[6]);
        t.auto_start_next_step = row.get<bool>(at[7]);
        t.default_executor_profile_id = row.get<std::optional<std::string>>(at[8]);
        t.archived_at = row.get<std::optional<DateTime>>(at[9]);
        t.created_at = row.get<DateTime>(at[10]);
        t.updated_at = row.get<DateTime>(at[11]);
        // The flags stay integers as SQL returned them; into_record turns them into bools.
        r.has_in_progress_chat = row.get<std::int64_t>(at[12]);
        r.last_chat_failed = row.get<std::int64_t>(at[13]);
        r.is_started = row.get<std::int64_t>(at[14]);
        r.branch = row.get<std::optional<std::string>>(at[15]);
        // A task without chats has no base branch in the project lists: read it as "".
        r.base_branch = row.get<std::optional<std::string>>(at[16]).value_or("");
        return r;
    }
};
}  // namespace

// Resolves all 17 names for this single row. read_list keeps one ListColumns across its rows
// instead.
TaskWithChatStatusRow TaskWithChatStatusRow::from_row(const sqlite::Row& row) { return ListColumns(row).read(row); }

// Callable on an rvalue only, since it moves the task and the branch strings out of the row and
// leaves it spent.
TaskWithChatStatus TaskWithChatStatusRow::into_record() && {
    TaskWithChatStatus out;
    out.task = std::move(task);
    out.has_in_progress_chat = has_in_progress_chat != 0;
    out.has_merged_chat = false;
    out.last_chat_failed = last_chat_failed != 0;
    out.is_started = is_started != 0;
    out.branch = std::move(branch);
    out.base_branch = std::move(base_branch);
    return out;
}

namespace {
// Runs a statement from list_statement and returns its records in statement order. At most one of
// `ids` and `single` is meant to be set: if both are, `ids` wins, and with neither nothing is
// bound, which suits a statement without placeholders.
std::vector<TaskWithChatStatus> read_list(sqlite::Connection& c, const std::string& sql,
                                          const std::vector<Uuid>* ids, const Uuid* single) {
    std::vector<TaskWithChatStatus> out;
    auto stmt = c.prepare(sql);
    if (ids) stmt.bind_all(sqlite::each(*ids));
    else if (single) stmt.bind_all(*single);
    auto timer = sqlite::Connection::begin(sql);
    // Column positions need a row to be looked up in, so they are resolved at the first one. An
    // empty result never resolves them.
    std::optional<ListColumns> columns;
    while (stmt.step()) {
        const auto row = stmt.row();
        if (!columns) columns.emplace(row);
        out.push_back(columns->read(row).into_record());
    }
    return out;
}
}  // namespace

namespace {
/// What a board shows of a task's activity row, as the list statement computes it.
struct BoardFacts {
    // The key read_board searches by; the vector of facts must be sorted on it.
    Uuid task_id;
    bool has_in_progress_chat = false;
    bool last_chat_failed = false;
    bool is_started = false;
    std::optional<std::string> branch;
    std::optional<std::string> base_branch;
};

/// Byte order of two ids, the order in which SQLite sorts them as blobs.
bool blob_less(const Uuid& a, const Uuid& b) {
    // The 16 bytes are compared as two 8-byte numbers. memcpy loads them without any demand on
    // alignment.
    std::uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a.bytes().data(), 8);
    std::memcpy(&a1, a.bytes().data() + 8, 8);
    std::memcpy(&b0, b.bytes().data(), 8);
    std::memcpy(&b1, b.bytes().data() + 8, 8);
    // Big-endian reading makes the first byte weigh most, as in a byte-by-byte comparison. Take
    // ids starting 01 00 and 00 FF, with zeros up to the eighth byte: loaded raw on a
    // little-endian machine they are 1 and 65280, the wrong way round, and after the conversion
    // the first is the larger.
    a0 = be64toh(a0);
    b0 = be64toh(b0);
    if (a0 != b0) return a0 < b0;
    // Reached only when the first eight bytes are equal, so the second half decides. Equal ids
    // give false, as a strict ordering must.
    return be64toh(a1) < be64toh(b1);
}

// A project's board is read in two passes over one snapshot: its listed activity
// rows in id order through the index that holds all they show, then its tasks in
// list order, each paired with its row by a binary search. Joining in the
// statement costs a seek on a 16-byte key per task, more than the rest of the
// list together. A task without an activity row gets the join's NULLs.
std::vector<TaskWithChatStatus> read_board(sqlite::Connection& c, const Uuid& project_id) {
    // Never freed: a pool thread may still be running one while the process exits
    // and destroys its statics.
    static const std::string& facts_sql = *new std::string(R"(SELECT task_id,
       running_runs > 0,
       CASE WHEN last_run_status IN ('failed','killed') THEN 1 ELSE 0 END,
       last_run_status IS NOT NULL,
       latest_branch, latest_base_branch
  FROM task_activity
 WHERE project_id = ? AND listed = 1
 ORDER BY task_id)");
    // The project and the archive time are known; their columns are not read.
    static const std::string& tasks_sql = *new std::string(
        "SELECT id, title, description, status, actions_required_count, parent_chat_id, auto_start_next_step, "
        "default_executor_profile_id, created_at, updated_at FROM tasks "
        "WHERE project_id = ? AND archived_at IS NULL ORDER BY created_at DESC");

    // One transaction around both passes makes them see the same state. Without it a write in
    // between could pair a task with facts from another moment.
    sqlite::Transaction snapshot(c);
    std::vector<BoardFacts> facts;
    {
        auto timer = sqlite::Connection::begin(facts_sql);
        auto stmt = c.prepare(facts_sql);
        stmt.bind_all(project_id);
        while (stmt.step()) {
            const auto row = stmt.row();
            // The reference holds only until the next emplace_back, which may move the vector's
            // storage, so it is not kept past this turn of the loop.
            BoardFacts& f = facts.emplace_back();
            f.task_id = row.get<Uuid>(0);
            f.has_in_progress_chat = row.get<std::int64_t>(1) != 0;
            f.last_chat_failed = row.get<std::int64_t>(2) != 0;
            f.is_started = row.get<std::int64_t>(3) != 0;
            f.branch = row.get<std::optional<std::string>>(4);
            f.base_branch = row.get<std::optional<std::string>>(5);
        }
    }
    std::vector<TaskWithChatStatus> out;
    // The number of facts is an estimate of the number of tasks. A task without a row makes the
    // list longer, and the vector then simply grows.
    out.reserve(facts.size());
    {
        auto timer = sqlite::Connection::begin(tasks_sql);
        auto stmt = c.prepare(tasks_sql);
        stmt.bind_all(project_id);
        while (stmt.step()) {
            const auto row = stmt.row();
            TaskWithChatStatus& e = out.emplace_back();
            Task& t = e.task;
            t.id = row.get<Uuid>(0);
            // Filled from the argument because the statement does not select it. archived_at is
            // left unset, as the WHERE clause admits only tasks without one.
            t.project_id = project_id;
            t.title = row.get<std::string>(1);
            t.description = row.get<std::optional<std::string>>(2);
            t.status = row.get<TaskStatus>(3);
            t.actions_required_count = row.get<std::int32_t>(4);
            t.parent_chat_id = row.get<std::optional<Uuid>>(5);
            t.auto_start_next_step = row.get<bool>(6);
            t.default_executor_profile_id = row.get<std::optional<std::string>>(7);
            t.created_at = row.get<DateTime>(8);
            t.updated_at = row.get<DateTime>(9);
            e.has_merged_chat = false;
            // lower_bound is correct only because the first pass sorted by task_id and blob_less
            // orders ids the way SQLite does. With 1000 facts it takes about ten comparisons per
            // task.
            const auto found = std::lower_bound(facts.begin(), facts.end(), e.task.id,
                                                [](const BoardFacts& f, const Uuid& id) { return blob_less(f.task_id, id); });
            // lower_bound stops at the first id that is not smaller, which may belong to another
            // task, hence the check for equality. The entry is already in `out`, so `continue`
            // keeps the task in the list with its default flags.
            if (found == facts.end() || found->task_id != e.task.id) continue;
            e.has_in_progress_chat = found->has_in_progress_chat;
            e.last_chat_failed = found->last_chat_failed;
            e.is_started = found->is_started;
            // Moving is fine here: a task comes up once in this pass, so no later entry needs
            // these strings.
            e.branch = std::move(found->branch);
            // A task without chats has no base branch in the project lists: read it as "".
            if (found->base_branch) e.base_branch = std::move(*found->base_branch);
        }
    }
    // Both statements have gone out of scope by now, so neither is still open when the transaction
    // ends.
    snapshot.commit();
    return out;
}
}  // namespace

boost::asio::awaitable<std::optional<Task>> Task::find_by_id(DbPool& pool, Uuid id) {
    co_return co_await pool.run([&](sqlite::Connection& c) { return read_by_id(c, id); });
}

// The synchronous form for callers already on a connection; find_by_id is this same read sent
// through the pool.
std::optional<Task> Task::read_by_id(sqlite::Connection& c, Uuid id) {
    return c.query_optional<Task>(select_where("WHERE id = ?"), id);
}

boost::asio::awaitable<std::optional<Task>> Task::find_by_rowid(DbPool& pool, std::int64_t rowid) {
    // rowid is SQLite's own integer key of the row, separate from the task's `id`.
    co_return co_await pool.run([&](sqlite::Connection& c) { return c.query_optional<Task>(select_where("WHERE rowid = ?"), rowid); });
}

boost::asio::awaitable<std::unordered_map<std::int64_t, Task>> Task::find_by_rowids(DbPool& pool,
                                                                                 std::vector<std::int64_t> rowids) {
    // Lives in the coroutine's frame, so the lambda can fill it by reference while this coroutine
    // waits. A rowid without a task has no entry in the result.
    std::unordered_map<std::int64_t, Task> out;
    if (rowids.empty()) co_return out;
    co_await pool.run([&](sqlite::Connection& c) {
        // The text is built for each call because the number of placeholders follows the number of
        // rowids.
        const std::string sql = "SELECT " + std::string(kColumns) + ", rowid FROM tasks WHERE rowid IN (" +
                                sqlite::placeholders(rowids.size()) + ")";
        c.for_each(
            sql, [&](const sqlite::Row& row) { out.emplace(row.raw_int64(12), from_row(row)); },
            sqlite::each(rowids));
    });
    co_return out;
}

boost::asio::awaitable<std::optional<Task>> Task::find_by_id_and_project_id(DbPool& pool, Uuid id,
                                                                            Uuid project_id) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        // A task that exists under another project counts as not found.
        return c.query_optional<Task>(select_where("WHERE id = ? AND project_id = ?"), id, project_id);
    });
}

boost::asio::awaitable<std::vector<Task>> Task::find_by_ids(DbPool& pool, std::vector<Uuid> ids) {
    if (ids.empty()) co_return std::vector<Task>{};
    co_return co_await pool.run([&](sqlite::Connection& c) {
        // The rows come in no promised order, an id given twice yields one task and an unknown id
        // none. The result can therefore not be matched to `ids` by position.
        return c.query_all<Task>(select_where("WHERE id IN (" + sqlite::placeholders(ids.size()) + ")"),
                                 sqlite::each(ids));
    });
}

boost::asio::awaitable<std::vector<Task>> Task::find_children_by_chat_id(DbPool& pool, Uuid chat_id) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        // Gives direct children of this one chat only; find_all_subtask_ids follows the whole
        // tree.
        return c.query_all<Task>(select_where("WHERE parent_chat_id = ? ORDER BY created_at DESC"), chat_id);
    });
}

boost::asio::awaitable<std::vector<Task>> Task::find_archived_by_project_id(DbPool& pool, Uuid project_id) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return c.query_all<Task>(
            select_where("WHERE project_id = ? AND archived_at IS NOT NULL ORDER BY archived_at DESC"), project_id);
    });
}

boost::asio::awaitable<std::vector<TaskWithChatStatus>> Task::find_by_project_id_with_chat_status(
    DbPool& pool, Uuid project_id) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return read_board(c, project_id);
    });
}

// Gives the list of find_by_project_id_with_chat_status to a caller that already holds a
// connection. read_board opens its own transaction on `c`.
std::vector<TaskWithChatStatus> Task::read_project_list(sqlite::Connection& c, Uuid project_id) {
    return read_board(c, project_id);
}

std::vector<TaskWithChatStatus> Task::read_all_list(sqlite::Connection& c) {
    // The text does not depend on the call, so it is built once, on first use, and shared by later
    // calls.
    static const std::string& sql = *new std::string(list_statement(false, "WHERE t.archived_at IS NULL"));
    return read_list(c, sql, nullptr, nullptr);
}

boost::asio::awaitable<std::optional<TaskWithChatStatus>> Task::find_listed_with_chat_status(DbPool& pool, Uuid id) {
    auto found = co_await pool.run([&](sqlite::Connection& c) {
        // The lists' statement narrowed to one task. The statements' texts are never
        // freed: a pool thread may still be running one while the process exits and
        // destroys its statics.
        static const std::string& sql = *new std::string(list_statement(false, "WHERE t.id = ? AND t.archived_at IS NULL"));
        return read_list(c, sql, nullptr, &id);
    });
    // An archived task gives the same empty answer as one that does not exist, since the statement
    // filters on archived_at.
    if (found.empty()) co_return std::nullopt;
    co_return std::move(found.front());
}

boost::asio::awaitable<std::unordered_map<Uuid, TaskWithChatStatus>> Task::find_listed_with_chat_status_of(
    DbPool& pool, std::vector<Uuid> ids) {
    std::unordered_map<Uuid, TaskWithChatStatus> out;
    if (ids.empty()) co_return out;
    auto found = co_await pool.run([&](sqlite::Connection& c) {
        // Archived and unknown ids are dropped by the statement, so they are missing from the map
        // rather than marked in it.
        const std::string sql =
            list_statement(false, "WHERE t.id IN (" + sqlite::placeholders(ids.size()) + ") AND t.archived_at IS NULL");
        return read_list(c, sql, &ids, nullptr);
    });
    for (auto& entry : found) {
        // The id is copied before the entry is moved, so the key does not depend on what the move
        // leaves behind.
        const auto id = entry.task.id;
        out.emplace(id, std::move(entry));
    }
    co_return out;
}

boost::asio::awaitable<std::vector<TaskWithChatStatus>> Task::find_all_with_chat_status(DbPool& pool) {
    co_return co_await pool.run([&](sqlite::Connection& c) { return read_all_list(c); });
}

boost::asio::awaitable<std::vector<TaskWithChatStatus>> Task::find_by_ids_with_chat_status(DbPool& pool,
                                                                                          std::vector<Uuid> ids) {
    if (ids.empty()) co_return std::vector<TaskWithChatStatus>{};
    co_return co_await pool.run([&](sqlite::Connection& c) {
        // Unlike the other lists, this one includes archived tasks and reports "main" for a task
        // without chats. The order is newest first, not the order of `ids`.
        const std::string sql =
            list_statement(true, "WHERE t.id IN (" + sqlite::placeholders(ids.size()) + ")");
        return read_list(c, sql, &ids, nullptr);
    });
}

namespace {
// Never freed: a pool thread may still be running it while the process exits.
const std::string& subtask_tree_sql() {
    // Tasks hang below chats, so each level goes from a task to its chats and on to the tasks they
    // are parents of. If A's chat has child B and B's chat has child C, the base case finds B and
    // the next step C. UNION drops ids already found, which also ends the recursion if the links
    // form a loop; UNION ALL would run on. A itself appears only if such a loop leads back to it.
    static const std::string& sql = *new std::string(R"(WITH RECURSIVE subtask_tree(task_id) AS (
    -- Base case: get all direct subtasks of the initial task
    SELECT t.id
    FROM chats c
    JOIN tasks t ON t.parent_chat_id = c.id
    WHERE c.task_id = ?1

    UNION

    -- Recursive case: get subtasks of already found tasks
    SELECT t.id
    FROM subtask_tree st
    JOIN chats c ON c.task_id = st.task_id
    JOIN tasks t ON t.parent_chat_id = c.id
)
SELECT DISTINCT task_id FROM subtask_tree)");
    return sql;
}
}  // namespace

boost::asio::awaitable<std::vector<Uuid>> Task::find_all_subtask_ids(DbPool& pool, Uuid task_id) {
    co_return co_await pool.run([&](sqlite::Connection& c) { return c.query_all<Uuid>(subtask_tree_sql(), task_id); });
}

boost::asio::awaitable<std::vector<std::vector<Uuid>>> Task::find_all_subtask_ids_of_each(DbPool& pool,
                                                                                         std::vector<Uuid> task_ids) {
    // One list per input position, in the order of `task_ids`; a task without subtasks keeps an
    // empty one.
    std::vector<std::vector<Uuid>> out(task_ids.size());
    if (task_ids.empty()) co_return out;
    // The tree query with every task's tree grown at once, each row tagged with the
    // task it grew from.
    auto rows = co_await pool.run([&](sqlite::Connection& c) {
        // `root` is carried unchanged through the recursion. UNION compares the pair, so a subtask
        // below two requested tasks is kept for both: with A above B above C and a request for A
        // and B, the pairs are (A,B), (A,C) and (B,C). Each raw string ends at its first
        // parenthesis followed by a quote, which is why the brackets around the placeholders look
        // doubled.
        const std::string sql = R"(WITH RECURSIVE subtask_tree(root, task_id) AS (
    SELECT c.task_id, t.id
    FROM chats c
    JOIN tasks t ON t.parent_chat_id = c.id
    WHERE c.task_id IN ()" + sqlite::placeholders(task_ids.size()) + R"()

    UNION

    SELECT st.root, t.id
    FROM subtask_tree st
    JOIN chats c ON c.task_id = st.task_id
    JOIN tasks t ON t.parent_chat_id = c.id
)
SELECT DISTINCT root, task_id FROM subtask_tree)";
        std::vector<std::pair<Uuid, Uuid>> found;
        c.for_each(
            sql, [&](const sqlite::Row& row) { found.emplace_back(row.get<Uuid>(0), row.get<Uuid>(1)); },
            sqlite::each(task_ids));
        return found;
    });
    // Maps an id to all its positions, because the caller may name a task twice: for A, B, A the
    // entry of A is 0 and 2, and both places receive the same list.
    std::unordered_map<Uuid, std::vector<std::size_t>> at;
    for (std::size_t i = 0; i < task_ids.size(); ++i) at[task_ids[i]].push_back(i);
    for (const auto& [root, id] : rows) {
        // Every root came from the IN list, so `at` already has it and the subscript adds no empty
        // entry.
        for (const auto i : at[root]) out[i].push_back(id);
    }
    co_return out;
}

namespace {
// Root tasks that are not archived, have no unfinished process and whose last
// activity (the later of `updated_at` and the newest completion time of their
// processes, as julian days: the stored times mix SQLite's "YYYY-MM-DD HH:MM:SS"
// text and RFC 3339 text, which do not compare as text) lies before the cut-off.
// The partial index on `task_activity` holds exactly the candidates in that order.
// Walked along the idle index, oldest first, so that a batch reads only its own
// rows: the unary plus keeps the planner off the parent index, which holds every
// root task of the board (archived ones too) and left each batch to sort them all.
constexpr std::string_view kInactiveFrom = R"(FROM task_activity a
JOIN tasks t ON t.id = a.task_id
WHERE a.archivable = 1 AND a.unfinished_processes = 0
  AND a.last_activity < julianday('now', ?1)
  AND t.archived_at IS NULL AND +t.parent_chat_id IS NULL)";
}  // namespace

// `modifier` is a date modifier for SQLite's julianday, for example "-30 days", which puts the
// cut-off thirty days back. One that SQLite cannot parse makes the cut-off NULL, and then no task
// matches. Activity exactly at the cut-off does not count as inactive.
boost::asio::awaitable<std::vector<Uuid>> Task::find_inactive_task_ids(DbPool& pool, std::string modifier) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        // task_id breaks ties, so tasks with equal activity times have a fixed order.
        static const std::string& sql = *new std::string("SELECT t.id " + std::string(kInactiveFrom) + "\nORDER BY a.last_activity ASC, a.task_id ASC");
        return c.query_all<Uuid>(sql, modifier);
    });
}

boost::asio::awaitable<std::int64_t> Task::count_inactive(DbPool& pool, std::string modifier) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        // Shares its conditions with the listing queries, so the count and the lists agree for the
        // same modifier and moment.
        static const std::string& sql = *new std::string("SELECT COUNT(*) " + std::string(kInactiveFrom));
        return c.query_one<std::int64_t>(sql, modifier);
    });
}

// Pages by position in the order instead of an offset: the caller passes the last task of one
// batch as `after` to get the next. Tasks archived between batches therefore do not shift the
// later ones. The cut-off is worked out anew on each call.
boost::asio::awaitable<std::vector<InactiveTask>> Task::find_inactive_batch(DbPool& pool, std::string modifier,
                                                                             std::optional<InactiveTask> after,
                                                                             std::int64_t limit) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        static const std::string& first = *new std::string("SELECT t.id, a.last_activity " + std::string(kInactiveFrom) +
                                         "\nORDER BY a.last_activity ASC, a.task_id ASC LIMIT ?2");
        // The row comparison looks at last_activity first and at task_id on a tie. After (100.5,
        // X) it admits tasks at 100.5 with an id above X and all those with a later activity. It
        // must name the same columns in the same order as ORDER BY, or batches would skip or
        // repeat tasks.
        static const std::string& next = *new std::string("SELECT t.id, a.last_activity " + std::string(kInactiveFrom) +
                                        "\n  AND (a.last_activity, a.task_id) > (?3, ?4)"
                                        "\nORDER BY a.last_activity ASC, a.task_id ASC LIMIT ?2");
        std::vector<InactiveTask> out;
        const auto read = [&](const sqlite::Row& row) {
            // The activity is kept as the double SQLite returned, unrounded, because it is bound
            // again as ?3 and has to compare equal to the stored value.
            out.push_back(InactiveTask{row.get<Uuid>(0), row.get<double>(1)});
        };
        if (after) {
            // Bound by position as ?1 to ?4, so the limit precedes the resume point although LIMIT
            // stands last in the text.
            c.for_each(next, read, modifier, limit, after->last_activity, after->id);
        } else {
            c.for_each(first, read, modifier, limit);
        }
        return out;
    });
}

boost::asio::awaitable<bool> Task::exists(DbPool& pool, Uuid id, Uuid project_id) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return c.query_optional<Uuid>("SELECT id FROM tasks WHERE id = ? AND project_id = ?", id, project_id)
            .has_value();
    });
}

boost::asio::awaitable<std::optional<Project>> Task::parent_project(DbPool& pool, const Task& task) {
    // `task` is held by reference and read when the coroutine runs, so it must stay alive until
    // the result has been awaited.
    co_return co_await Project::find_by_id(pool, task.project_id);
}

boost::asio::awaitable<Task> Task::create(DbPool& pool, CreateTask data, Uuid id) {
    // Written before any statement runs, so a writer failure leaves no row.
    auto profile = profile_text(data.default_executor_profile_id);
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return c.query_one<Task>(
            returning("INSERT INTO tasks (id, project_id, title, description, status, actions_required_count, "
                      "parent_chat_id, auto_start_next_step, default_executor_profile_id) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"),
            id, data.project_id, data.title, data.description, TaskStatus::Todo, std::int64_t{0}, data.parent_chat_id,
            data.auto_start_next_step.value_or(false), profile);
    });
}

boost::asio::awaitable<Task> Task::update(DbPool& pool, Uuid id, Uuid project_id, UpdateTask data) {
    // Converted ahead of the pool call, as in create, so a failure to write the JSON leaves the
    // row untouched.
    auto profile = profile_text(data.default_executor_profile_id);
    co_return co_await pool.run([&](sqlite::Connection& c) {
        // Absent values are bound as NULL, and COALESCE then keeps the stored one: with
        // description "a", an absent value leaves "a" and an empty string replaces it. This
        // statement thus cannot set a column back to NULL. If the id and project do not match a
        // row, RETURNING yields none, while query_one expects one.
        return c.query_one<Task>(returning(R"(UPDATE tasks
               SET title = COALESCE(?3, title),
                   description = COALESCE(?4, description),
                   status = COALESCE(?5, status),
                   parent_chat_id = COALESCE(?6, parent_chat_id),
                   auto_start_next_step = COALESCE(?7, auto_start_next_step),
                   default_executor_profile_id = COALESCE(?8, default_executor_profile_id),
                   updated_at = CURRENT_TIMESTAMP
               WHERE id = ?1 AND project_id = ?2)"),
                                 id, project_id, data.title, data.description, data.status, data.parent_chat_id,
                                 data.auto_start_next_step, profile);
    });
}

boost::asio::awaitable<void> Task::update_status(DbPool& pool, Uuid id, TaskStatus status) {
    co_await pool.run([&](sqlite::Connection& c) {
        // The count of changed rows is not looked at, so an unknown id passes without an error.
        // The same goes for the next two methods.
        c.execute("UPDATE tasks SET status = ?2, updated_at = CURRENT_TIMESTAMP WHERE id = ?1", id, status);
    });
}

boost::asio::awaitable<void> Task::update_actions_required_count(DbPool& pool, Uuid id, std::int32_t count) {
    co_await pool.run([&](sqlite::Connection& c) {
        c.execute("UPDATE tasks SET actions_required_count = ?2, updated_at = CURRENT_TIMESTAMP WHERE id = ?1", id,
                  count);
    });
}

boost::asio::awaitable<void> Task::update_status_and_actions_required_count(DbPool& pool, Uuid id,
                                                                             TaskStatus status, std::int32_t count) {
    co_await pool.run([&](sqlite::Connection& c) {
        // One statement for both columns, so no reader sees the new status with the old count.
        c.execute(
            "UPDATE tasks SET status = ?2, actions_required_count = ?3, updated_at = CURRENT_TIMESTAMP WHERE id = ?1",
            id, status, count);
    });
}

boost::asio::awaitable<void> Task::archive_many(DbPool& pool, std::vector<Uuid> ids) {
    if (ids.empty()) co_return;
    co_await pool.run([&](sqlite::Connection& c) {
        // SQLite keeps CURRENT_TIMESTAMP constant within a statement, so all tasks of a call get
        // the same time in both columns. A task archived earlier gets the new time too.
        c.execute("UPDATE tasks SET archived_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP WHERE id IN (" +
                      sqlite::placeholders(ids.size()) + ")",
                  sqlite::each(ids));
    });
}

boost::asio::awaitable<void> Task::unarchive_many(DbPool& pool, std::vector<Uuid> ids) {
    if (ids.empty()) co_return;
    co_await pool.run([&](sqlite::Connection& c) {
        // Clearing archived_at brings the tasks back into the lists, which filter on it being
        // NULL.
        c.execute("UPDATE tasks SET archived_at = NULL, updated_at = CURRENT_TIMESTAMP WHERE id IN (" +
                      sqlite::placeholders(ids.size()) + ")",
                  sqlite::each(ids));
    });
}

boost::asio::awaitable<std::uint64_t> Task::delete_(DbPool& pool, Uuid id) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        // Returns 0 when no task has the id. To keep a record of the task's worktrees, use
        // PendingWorktreeRemoval::delete_task_keeping instead.
        return static_cast<std::uint64_t>(c.execute("DELETE FROM tasks WHERE id = ?", id));
    });
}

std::string Task::to_prompt(const Task& task) {
    // Without a description the title stands alone, with no label. An empty description still
    // counts as present and gives the labelled form.
    if (!task.description) return task.title;
    // Title "Fix" and description "Login" give "Title: Fix", a blank line and "Description:Login",
    // with no space after the second colon.
    return "Title: " + task.title + "\n\nDescription:" + *task.description;
}

// Reads the stored profile leniently: text that fails to parse is treated like a missing profile,
// so one bad row does not fail the caller.
std::optional<Json> Task::get_default_executor_profile_id(const Task& task) {
    if (!task.default_executor_profile_id) return std::nullopt;
    try {
        Json value = utils::json::parse_strict(*task.default_executor_profile_id);
        // Objects and arrays are accepted; valid JSON of another kind, such as 5 or true, falls
        // through to the empty result.
        if (value.is_object() || value.is_array()) return value;
    } catch (const utils::json::DecodeError&) {
    }
    return std::nullopt;
}

}  // namespace orvanta::db::models
