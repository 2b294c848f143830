/*
 * Brings a SQLite schema up to date from scripts built into the executable. The scripts become a
 * sorted, checksummed list once per process, and the runner compares that list with the record
 * table in the database. Its order matters: refuse, relax the synchronous setting, apply, restore
 * the setting. The record table is the only memory between runs, so a script that has been applied
 * anywhere must keep its bytes and its version.
 */
#include "db/migrations.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include <fmt/format.h>

#include <openssl/evp.h>

#include "utils/log.hpp"

namespace orvanta::db {

namespace detail {
// Generated at build time from src/db/migrations/*.sql.
extern const EmbeddedScript kEmbeddedScripts[];
extern const std::size_t kEmbeddedScriptCount;
}  // namespace detail

namespace {

const std::shared_ptr<spdlog::logger>& migrate_log() {
    static const auto log = utils::logger("db::migrations");
    return log;
}

struct Applied {
    std::vector<std::uint8_t> checksum;
    bool success;
};

}  // namespace

std::array<std::uint8_t, 48> sha384(std::string_view text) {
    std::array<std::uint8_t, 48> out{};
    unsigned int length = 0;
    // The digest length is checked too, because callers compare and store all 48 bytes.
    if (EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_sha384(), nullptr) != 1 || length != 48) {
        throw DatabaseError("SHA-384 digest failed");
    }
    return out;
}

std::vector<Migration> make_migrations(std::span<const EmbeddedScript> scripts) {
    std::vector<Migration> out;
    out.reserve(scripts.size());
    for (const auto& s : scripts) {
        std::array<std::uint8_t, 48> checksum{};
        // A supplied checksum is taken as given and must point to 48 readable bytes; it is not
        // compared with the script.
        if (s.checksum) std::copy(s.checksum, s.checksum + checksum.size(), checksum.begin());
        else checksum = sha384(s.sql);
        out.push_back(Migration{s.version, s.description, s.sql, checksum});
    }
    // Applying in ascending order relies on this sort, so the scripts may be listed in any order.
    // The views in the result still point at the scripts' text, which must outlive it.
    std::sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
    return out;
}

std::span<const Migration> embedded_migrations() {
    // Built on first use and kept until the process ends, so the returned span stays valid for a
    // Migrator, which holds only a view.
    static const std::vector<Migration> migrations =
        make_migrations(std::span<const EmbeddedScript>(detail::kEmbeddedScripts, detail::kEmbeddedScriptCount));
    return migrations;
}

std::vector<std::int64_t> Migrator::run(sqlite::Connection& conn) const {
    const std::string table(kMigrationTable);
    conn.execute_batch("CREATE TABLE IF NOT EXISTS " + table +
                       " (\n"
                       "    version BIGINT PRIMARY KEY,\n"
                       "    description TEXT NOT NULL,\n"
                       "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
                       "    success BOOLEAN NOT NULL,\n"
                       "    checksum BLOB NOT NULL,\n"
                       "    execution_time BIGINT NOT NULL\n"
                       ");");

    // Rows written below always carry TRUE and commit together with their script, so a false row
    // was not left by an interrupted run of this loop.
    if (auto dirty = conn.query_optional<std::int64_t>(
            "SELECT version FROM " + table + " WHERE success = false ORDER BY version LIMIT 1")) {
        throw MigrateError(MigrateError::Kind::PartiallyApplied, *dirty);
    }

    std::map<std::int64_t, Applied> applied;
    conn.for_each("SELECT version, checksum, success FROM " + table + " ORDER BY version",
                  [&](const sqlite::Row& row) {
                      applied.emplace(row.get<std::int64_t>(0),
                                      Applied{row.get<std::vector<std::uint8_t>>(1), row.get<bool>(2)});
                  });

    // Refuse first, apply afterwards: a refused database is left untouched.
    for (const auto& [version, record] : applied) {
        const auto it = std::find_if(migrations_.begin(), migrations_.end(),
                                     [v = version](const Migration& m) { return m.version == v; });
        if (it == migrations_.end()) throw MigrateError(MigrateError::Kind::VersionMissing, version);
        // The four-iterator form compares lengths as well, so a stored blob that is not 48 bytes
        // long counts as a mismatch instead of being read past its end.
        if (!std::equal(record.checksum.begin(), record.checksum.end(), it->checksum.begin(), it->checksum.end())) {
            throw MigrateError(MigrateError::Kind::VersionMismatch, version);
        }
    }

    // A first start applies every migration in a transaction of its own; at SQLite's
    // FULL each of them waits for the disk twice, which on a busy disk made the first
    // start take tens of seconds. Each migration and its record commit together, so a
    // power loss at NORMAL can only leave later migrations to be applied again at the
    // next start; FULL returns for everything after.
    const bool pending = std::any_of(migrations_.begin(), migrations_.end(),
                                     [&](const Migration& m) { return applied.count(m.version) == 0; });
    // Puts the old setting back on success and on a throw alike. The destructor logs a failure
    // instead of letting it out, since an exception escaping during unwinding would end the
    // process; copying is disabled so that the setting is restored once.
    struct SyncRestore {
        SyncRestore(sqlite::Connection& c, std::int64_t p) : conn(c), previous(p) {}
        SyncRestore(const SyncRestore&) = delete;
        SyncRestore& operator=(const SyncRestore&) = delete;
        sqlite::Connection& conn;
        std::int64_t previous;
        ~SyncRestore() {
            try {
                conn.execute_batch(fmt::format("PRAGMA synchronous = {};", previous));
            } catch (const DatabaseError& e) {
                migrate_log()->error("restoring the synchronous setting after the migrations failed: {}", e.what());
            }
        }
    };
    std::optional<SyncRestore> restore;
    if (pending) {
        // SQLite reports 0 for OFF, 1 for NORMAL, 2 for FULL and 3 for EXTRA. A 2 is lowered to 1
        // and later restored to 2, while 0 or 1 is left alone. This has to happen before BEGIN,
        // because SQLite refuses to change the setting inside a transaction.
        const auto previous = conn.query_optional<std::int64_t>("PRAGMA synchronous").value_or(2);
        if (previous > 1) {
            conn.execute_batch("PRAGMA synchronous = NORMAL;");
            restore.emplace(conn, previous);
        }
    }

    std::vector<std::int64_t> done;
    for (const auto& m : migrations_) {
        // Gaps are filled too: with versions 1 and 3 recorded and 1 to 4 in the list, this run
        // applies 2 and then 4.
        if (applied.count(m.version)) continue;
        const auto start = std::chrono::steady_clock::now();
        try {
            conn.execute_batch("BEGIN");
            conn.execute_batch(m.sql);
            // The record joins whatever transaction the script left open. The time is not known
            // before the commit, so -1 stands in until the UPDATE below.
            conn.execute("INSERT INTO " + table +
                             " (version, description, success, checksum, execution_time) VALUES (?, ?, TRUE, ?, -1)",
                         m.version, m.description,
                         std::vector<std::uint8_t>(m.checksum.begin(), m.checksum.end()));
            conn.execute_batch("COMMIT");
        } catch (const DatabaseError& e) {
            try {
                if (conn.in_transaction()) conn.execute_batch("ROLLBACK");
                // A script that switched enforcement off must not leave it off.
                conn.execute_batch("PRAGMA foreign_keys = ON;");
            } catch (const DatabaseError& cleanup) {
                migrate_log()->error("cleaning up after migration {} failed: {}", m.version, cleanup.what());
            }
            // Migrations committed earlier in this run stay applied, and the next run resumes at
            // the failed one.
            throw MigrateError(MigrateError::Kind::Execute, m.version, e.what());
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        conn.execute("UPDATE " + table + " SET execution_time = ? WHERE version = ?",
                     static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()),
                     m.version);
        migrate_log()->debug("applied migration {} {}", m.version, m.description);
        done.push_back(m.version);
    }
    if (!done.empty()) migrate_log()->info("applied {} schema migrations, now at version {}", done.size(), done.back());
    return done;
}

}  // namespace orvanta::db
