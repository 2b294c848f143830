/*
 * Stores and loads `task_templates` rows, which belong to a project or, with a null project_id, to
 * none. Each operation runs one statement in a callback on a pool connection. Reads and the
 * RETURNING clauses of writes share one column list, which from_row decodes by position.
 */
#include "db/models/task_template.hpp"

namespace orvanta::db::models {

namespace {
// The order is tied to the indexes 0 to 6 in from_row: a column added in the middle shifts those
// after it.
constexpr std::string_view kColumns = "id, project_id, title, description, template_name, created_at, updated_at";

// `where` is appended as it stands, so it can also be a bare ORDER BY; values go through
// placeholders.
std::string select_where(std::string_view where) {
    return "SELECT " + std::string(kColumns) + " FROM task_templates " + std::string(where);
}
}  // namespace

TaskTemplate TaskTemplate::from_row(const sqlite::Row& row) {
    TaskTemplate t;
    t.id = row.get<Uuid>(0);
    t.project_id = row.get<std::optional<Uuid>>(1);
    t.title = row.get<std::string>(2);
    t.description = row.get<std::optional<std::string>>(3);
    t.template_name = row.get<std::string>(4);
    t.created_at = row.get<DateTime>(5);
    t.updated_at = row.get<DateTime>(6);
    return t;
}

boost::asio::awaitable<std::vector<TaskTemplate>> TaskTemplate::find_all(DbPool& pool) {
    // Capturing by reference works because the coroutine frame keeps the parameters alive until
    // the awaited run ends.
    co_return co_await pool.run([&](sqlite::Connection& c) {
        // `IS NULL` yields 1 or 0, so DESC puts templates without a project first; the rest are
        // sorted by name across projects, not grouped by project.
        return c.query_all<TaskTemplate>(select_where("ORDER BY project_id IS NULL DESC, template_name ASC"));
    });
}

boost::asio::awaitable<std::vector<TaskTemplate>> TaskTemplate::find_by_project_id(DbPool& pool,
                                                                                   std::optional<Uuid> project_id) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        // In SQL `project_id = NULL` matches no row, hence the separate statement; nullopt selects
        // templates without a project, not all templates.
        if (project_id) {
            return c.query_all<TaskTemplate>(select_where("WHERE project_id = ? ORDER BY template_name ASC"),
                                             *project_id);
        }
        return c.query_all<TaskTemplate>(select_where("WHERE project_id IS NULL ORDER BY template_name ASC"));
    });
}

boost::asio::awaitable<std::optional<TaskTemplate>> TaskTemplate::find_by_id(DbPool& pool, Uuid id) {
    co_return co_await pool.run([&](sqlite::Connection& c) { return c.query_optional<TaskTemplate>(select_where("WHERE id = ?1"), id); });
}

boost::asio::awaitable<TaskTemplate> TaskTemplate::create(DbPool& pool, CreateTaskTemplate data) {
    const Uuid id = Uuid::new_v4();
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return c.query_one<TaskTemplate>(
            "INSERT INTO task_templates (id, project_id, title, description, template_name) "
            "VALUES (?1, ?2, ?3, ?4, ?5) RETURNING " +
                std::string(kColumns),
            id, data.project_id, data.title, data.description, data.template_name);
    });
}

boost::asio::awaitable<TaskTemplate> TaskTemplate::update(DbPool& pool, Uuid id, UpdateTaskTemplate data) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        // Overwrites all three values, so the caller must also pass those meant to stay;
        // project_id is left alone.
        return c.query_one<TaskTemplate>(
            "UPDATE task_templates SET title = ?2, description = ?3, template_name = ?4, "
            "updated_at = datetime('now', 'subsec') WHERE id = ?1 RETURNING " +
                std::string(kColumns),
            id, data.title, data.description, data.template_name);
    });
}

boost::asio::awaitable<std::uint64_t> TaskTemplate::delete_(DbPool& pool, Uuid id) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return static_cast<std::uint64_t>(c.execute("DELETE FROM task_templates WHERE id = ?1", id));
    });
}

}  // namespace orvanta::db::models
