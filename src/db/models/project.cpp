/*
 * Stores registered repositories as rows of `projects` and reads them back. The statements that
 * yield a project name the same thirteen columns in the same order, because from_row picks its
 * values by position. Inserts and updates end in RETURNING, so the caller gets the stored row,
 * defaults included, without a second query. The asynchronous methods pass a lambda to the pool
 * and await it, which keeps the parameters it holds by reference alive in the coroutine's frame.
 */
#include "db/models/project.hpp"

namespace orvanta::db::models {

namespace {

// The order is a contract with from_row: a column added here needs its index there, and its place
// in find_most_active, which spells the list out with a table prefix.
constexpr std::string_view kColumns =
    "id, name, icon, git_repo_path, setup_script, dev_script, cleanup_script, copy_files, rule_folders, "
    "always_included_rules, workflows_folder, created_at, updated_at";

// `where` is whatever follows the table name, so find_all can pass a bare ORDER BY. Values go
// through placeholders, not into this text.
std::string select_where(std::string_view where) {
    return "SELECT " + std::string(kColumns) + " FROM projects " + std::string(where);
}

std::string returning(std::string_view statement) {
    return std::string(statement) + " RETURNING " + std::string(kColumns);
}

}  // namespace

// Indexes 0 to 12 follow kColumns. Swapping two text columns there would still decode, but into
// the wrong fields.
Project Project::from_row(const sqlite::Row& row) {
    Project p;
    p.id = row.get<Uuid>(0);
    p.name = row.get<std::string>(1);
    p.icon = row.get<std::string>(2);
    p.git_repo_path = row.get<std::filesystem::path>(3);
    p.setup_script = row.get<std::optional<std::string>>(4);
    p.dev_script = row.get<std::optional<std::string>>(5);
    p.cleanup_script = row.get<std::optional<std::string>>(6);
    p.copy_files = row.get<std::optional<std::string>>(7);
    p.rule_folders = row.get<std::optional<std::string>>(8);
    p.always_included_rules = row.get<std::optional<std::string>>(9);
    p.workflows_folder = row.get<std::optional<std::string>>(10);
    p.created_at = row.get<DateTime>(11);
    p.updated_at = row.get<DateTime>(12);
    return p;
}

boost::asio::awaitable<std::int64_t> Project::count(DbPool& pool) {
    // COUNT(*) yields one row even for an empty table, so query_one has a row to read.
    co_return co_await pool.run([&](sqlite::Connection& c) { return c.query_one<std::int64_t>("SELECT COUNT(*) FROM projects"); });
}

boost::asio::awaitable<std::vector<Project>> Project::find_all(DbPool& pool) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return c.query_all<Project>(select_where("ORDER BY created_at DESC"));
    });
}

boost::asio::awaitable<std::vector<Project>> Project::find_most_active(DbPool& pool, std::int32_t limit) {
    // The inner join drops projects without a chat. julianday turns times into numbers, so MAX and
    // the sort compare instants, not text: a project with chats changed on Monday and Friday ranks
    // by Friday.
    co_return co_await pool.run([&](sqlite::Connection& c) {
        // Ranked by the latest change of any chat of the project's tasks.
        return c.query_all<Project>(
            "SELECT p.id, p.name, p.icon, p.git_repo_path, p.setup_script, p.dev_script, p.cleanup_script, "
            "p.copy_files, p.rule_folders, p.always_included_rules, p.workflows_folder, p.created_at, p.updated_at "
            "FROM projects p "
            "JOIN (SELECT t.project_id AS project_id, MAX(julianday(ta.updated_at)) AS last_activity "
            "      FROM tasks t INNER JOIN chats ta ON ta.task_id = t.id "
            "      GROUP BY t.project_id) active ON active.project_id = p.id "
            "ORDER BY active.last_activity DESC "
            "LIMIT ?",
            limit);
    });
}

boost::asio::awaitable<std::optional<Project>> Project::find_by_id(DbPool& pool, Uuid id) {
    co_return co_await pool.run([&](sqlite::Connection& c) { return read_by_id(c, id); });
}

// Works on a connection the caller already holds, so it also sees that caller's uncommitted
// changes.
std::optional<Project> Project::read_by_id(sqlite::Connection& c, Uuid id) {
    return c.query_optional<Project>(select_where("WHERE id = ?"), id);
}

boost::asio::awaitable<std::optional<Project>> Project::find_by_git_repo_path(DbPool& pool, std::string path) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return c.query_optional<Project>(select_where("WHERE git_repo_path = ?"), path);
    });
}

boost::asio::awaitable<std::optional<Project>> Project::find_by_git_repo_path_excluding_id(DbPool& pool,
                                                                                          std::string path,
                                                                                          Uuid exclude_id) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        // Tells whether another project holds the path: if `exclude_id` is the one project that
        // has it, the result is empty.
        return c.query_optional<Project>(select_where("WHERE git_repo_path = ? AND id != ?"), path, exclude_id);
    });
}

boost::asio::awaitable<Project> Project::create(DbPool& pool, CreateProject data, Uuid id) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        // The ten plain placeholders bind by position, so the values must keep the order of the
        // column list.
        return c.query_one<Project>(
            returning("INSERT INTO projects (id, name, icon, git_repo_path, setup_script, dev_script, "
                      "cleanup_script, copy_files, rule_folders, always_included_rules) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
            id, data.name, data.icon, data.git_repo_path, data.setup_script, data.dev_script, data.cleanup_script,
            data.copy_files, data.rule_folders, data.always_included_rules);
    });
}

boost::asio::awaitable<Project> Project::update(DbPool& pool, Uuid id, ProjectFields f) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        // The numbered placeholders let the id be bound first, as ?1, although it comes last in
        // the statement.
        return c.query_one<Project>(
            returning("UPDATE projects SET name = ?2, icon = ?3, git_repo_path = ?4, setup_script = ?5, "
                      "dev_script = ?6, cleanup_script = ?7, copy_files = ?8, rule_folders = ?9, "
                      "always_included_rules = ?10, workflows_folder = ?11 WHERE id = ?1"),
            id, f.name, f.icon, f.git_repo_path, f.setup_script, f.dev_script, f.cleanup_script, f.copy_files,
            f.rule_folders, f.always_included_rules, f.workflows_folder);
    });
}

boost::asio::awaitable<Project> Project::upsert(DbPool& pool, Uuid id, ProjectFields f) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        // `excluded` is the row that was to be inserted; a bare column name is the stored one.
        // With copy_files stored as "a" and an absent new value, "a" stays, while an absent
        // setup_script becomes NULL. An empty string is not NULL, so it does replace a list
        // setting. created_at is not in the SET list and survives the merge. Only a clash on `id`
        // is merged; one on another unique column would still fail.
        return c.query_one<Project>(
            returning("INSERT INTO projects (id, name, icon, git_repo_path, setup_script, dev_script, "
                      "cleanup_script, copy_files, rule_folders, always_included_rules, workflows_folder) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
                      "ON CONFLICT(id) DO UPDATE SET "
                      "name = excluded.name, "
                      "icon = excluded.icon, "
                      "git_repo_path = excluded.git_repo_path, "
                      "setup_script = excluded.setup_script, "
                      "dev_script = excluded.dev_script, "
                      "cleanup_script = excluded.cleanup_script, "
                      "copy_files = COALESCE(excluded.copy_files, copy_files), "
                      "rule_folders = COALESCE(excluded.rule_folders, rule_folders), "
                      "always_included_rules = COALESCE(excluded.always_included_rules, always_included_rules), "
                      "workflows_folder = COALESCE(excluded.workflows_folder, workflows_folder), "
                      "updated_at = CURRENT_TIMESTAMP"),
            id, f.name, f.icon, f.git_repo_path, f.setup_script, f.dev_script, f.cleanup_script, f.copy_files,
            f.rule_folders, f.always_included_rules, f.workflows_folder);
    });
}

boost::asio::awaitable<std::uint64_t> Project::delete_(DbPool& pool, Uuid id) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return static_cast<std::uint64_t>(c.execute("DELETE FROM projects WHERE id = ?", id));
    });
}

boost::asio::awaitable<bool> Project::exists(DbPool& pool, Uuid id) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return c.query_one<std::int64_t>("SELECT COUNT(*) FROM projects WHERE id = ?", id) > 0;
    });
}

}  // namespace orvanta::db::models
