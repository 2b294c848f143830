/*
 * Writes workflows to the `workflows` table and reads them back, each operation running as one job
 * on the pool's threads. Built-in and custom writes end in the same insert-or-update statement,
 * which works out the content hash itself, so a caller cannot store one that disagrees with the
 * text. Reads of whole rows share one column list, and the row mapping depends on its order.
 */
#include "db/models/workflows.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace orvanta::db::models {

namespace {

// The order is a contract with Workflow::from_row, which reads by position: `id` is 0 and
// `updated_at` is 8. A column inserted in the middle shifts the later indexes there.
constexpr std::string_view kColumns =
    "id, name, content, content_hash, is_custom, source_path, project_id, created_at, updated_at";

// Opens no transaction of its own, so that upsert_defaults can put many rows under one commit.
void write_row(sqlite::Connection& c, const std::string& id, const std::string& name, const std::string& content,
               bool is_custom, const std::optional<std::string>& source_path, const std::optional<Uuid>& project_id) {
    // `created_at` is named in neither part, so a conflict leaves the stored value alone. The
    // other columns are overwritten, NULLs included: writing a built-in over a custom row with the
    // same id clears its source path and project.
    c.execute(
        "INSERT INTO workflows (id, name, content, content_hash, is_custom, source_path, project_id, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, datetime('now', 'subsec')) "
        "ON CONFLICT(id) DO UPDATE SET "
        "name = excluded.name, "
        "content = excluded.content, "
        "content_hash = excluded.content_hash, "
        "is_custom = excluded.is_custom, "
        "source_path = excluded.source_path, "
        "project_id = excluded.project_id, "
        "updated_at = datetime('now', 'subsec')",
        id, name, content, calculate_content_hash(content), is_custom, source_path, project_id);
}

// The strings are taken by value so that they live in this coroutine's frame, which the job's
// captured references point into.
boost::asio::awaitable<void> upsert(DbPool& pool, std::string id, std::string name, std::string content,
                                    bool is_custom, std::optional<std::string> source_path,
                                    std::optional<Uuid> project_id) {
    co_await pool.run([&](sqlite::Connection& c) {
        // If write_row throws, the commit is skipped, and DbPool::release rolls back a transaction
        // still open on the connection.
        sqlite::Transaction tx(c);
        write_row(c, id, name, content, is_custom, source_path, project_id);
        tx.commit();
    });
}

}  // namespace

std::string calculate_content_hash(std::string_view content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 digest failed");
    }
    std::string hex;
    hex.reserve(length * 2);
    // Two digits per byte with a leading zero: 10 becomes "0a". Without the padding the length
    // would vary and different digests could give the same text.
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

Workflow Workflow::from_row(const sqlite::Row& row) {
    Workflow w;
    w.id = row.get<std::string>(0);
    w.name = row.get<std::string>(1);
    w.content = row.get<std::string>(2);
    w.content_hash = row.get<std::string>(3);
    w.is_custom = row.get<bool>(4);
    // NULL for built-in rows, as is the project id of global ones, hence the optional reads.
    w.source_path = row.get<std::optional<std::string>>(5);
    w.project_id = row.get<std::optional<Uuid>>(6);
    w.created_at = row.get<DateTime>(7);
    w.updated_at = row.get<DateTime>(8);
    return w;
}

boost::asio::awaitable<void> Workflow::upsert_default(DbPool& pool, std::string id, std::string name,
                                                      std::string content) {
    co_await upsert(pool, std::move(id), std::move(name), std::move(content), false, std::nullopt, std::nullopt);
}

boost::asio::awaitable<std::vector<bool>> Workflow::upsert_defaults(DbPool& pool,
                                                                  std::vector<DefaultWorkflowRow> rows) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        std::vector<bool> existed;
        existed.reserve(rows.size());
        // Their commit does not wait for the disk: rows a power cut would take back
        // are written again at the next start. The wait is most of the cost of a
        // start that writes them.
        const sqlite::UnsyncedCommits unsynced(c);
        // Declared after `unsynced`, so it is destroyed first and the commit happens while that
        // setting is in force.
        sqlite::Transaction tx(c);
        for (const auto& row : rows) {
            // Must be asked before the write, which would make it true for every row. An id listed
            // twice and new to the table gives false, then true.
            existed.push_back(c.query_one<bool>("SELECT EXISTS(SELECT 1 FROM workflows WHERE id = ?1)", row.id));
            write_row(c, row.id, row.name, row.content, false, std::nullopt, std::nullopt);
        }
        tx.commit();
        return existed;
    });
}

boost::asio::awaitable<void> Workflow::upsert_custom(DbPool& pool, std::string id, std::string name,
                                                     std::string content, std::string source_path,
                                                     std::optional<Uuid> project_id) {
    co_await upsert(pool, std::move(id), std::move(name), std::move(content), true, std::move(source_path),
                    project_id);
}

boost::asio::awaitable<std::optional<Workflow>> Workflow::find_by_id(DbPool& pool, std::string id) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return c.query_optional<Workflow>("SELECT " + std::string(kColumns) + " FROM workflows WHERE id = ?1", id);
    });
}

boost::asio::awaitable<std::vector<Workflow>> Workflow::find_all_for_project(DbPool& pool, Uuid project_id) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        // `is_custom` sorts 0 before 1, so a built-in "Zeta" comes before a custom "Alpha".
        return c.query_all<Workflow>("SELECT " + std::string(kColumns) +
                                         " FROM workflows WHERE project_id IS NULL OR project_id = ?1 "
                                         "ORDER BY is_custom ASC, name ASC",
                                     project_id);
    });
}

boost::asio::awaitable<std::vector<Workflow>> Workflow::find_global(DbPool& pool) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return c.query_all<Workflow>("SELECT " + std::string(kColumns) +
                                     " FROM workflows WHERE project_id IS NULL ORDER BY is_custom ASC, name ASC");
    });
}

// An unknown id matches no row and passes silently; built-in rows are deleted like custom ones.
boost::asio::awaitable<void> Workflow::delete_(DbPool& pool, std::string id) {
    co_await pool.run([&](sqlite::Connection& c) { c.execute("DELETE FROM workflows WHERE id = ?1", id); });
}

boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>> Workflow::find_global_custom_sources(
    DbPool& pool) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        std::vector<std::pair<std::string, std::string>> out;
        // Indexes 0 and 1 follow this SELECT, not kColumns. The NOT NULL condition is what allows
        // the path to be read as a plain string.
        c.for_each(
            "SELECT id, source_path FROM workflows "
            "WHERE is_custom = TRUE AND project_id IS NULL AND source_path IS NOT NULL",
            [&](const sqlite::Row& row) { out.emplace_back(row.get<std::string>(0), row.get<std::string>(1)); });
        return out;
    });
}

boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>> Workflow::find_project_custom_sources(
    DbPool& pool, Uuid project_id) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        std::vector<std::pair<std::string, std::string>> out;
        // `project_id = ?1` is never true for NULL, so global workflows stay out. No order is
        // requested, so callers cannot rely on one.
        c.for_each(
            "SELECT id, source_path FROM workflows "
            "WHERE is_custom = TRUE AND project_id = ?1 AND source_path IS NOT NULL",
            [&](const sqlite::Row& row) { out.emplace_back(row.get<std::string>(0), row.get<std::string>(1)); },
            project_id);
        return out;
    });
}

}  // namespace orvanta::db::models
