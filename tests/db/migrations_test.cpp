// The migration runner: fresh files, re-runs, refusals and failing scripts.

#include <fcntl.h>

#include <gtest/gtest.h>

#include <atomic>

#include "db/custom_migrations.hpp"
#include "db/migrations.hpp"
#include "db_fixture.hpp"
#include "utils/assets.hpp"

namespace orvanta::testing {
namespace {

using db::MigrateError;
using db::sqlite::Connection;

// Gives the leading part of the embedded list, up to and including version. The scan stops at the
// first higher version, so it relies on the list being in ascending order. The result is a view
// into that list, not a copy.
std::span<const db::Migration> migrations_up_to(std::int64_t version) {
    const auto all = db::embedded_migrations();
    std::size_t n = 0;
    while (n < all.size() && all[n].version <= version) ++n;
    return all.first(n);
}

std::int64_t count(Connection& c, const std::string& sql) { return c.query_one<std::int64_t>(sql); }

// Looks in the main schema only. Temporary tables are listed in temp.sqlite_master, which marked()
// reads instead.
bool table_exists(Connection& c, const std::string& name) {
    return c.query_one<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?)", name);
}

/// A database left at `version` by this build's own scripts.
std::filesystem::path database_at(const TestEnv& env, std::int64_t version) {
    auto file = env.root() / "db.sqlite";
    auto conn = Connection::open(file);
    // Runs the migrator directly rather than opening a DatabaseService, which would bring the file
    // up to the newest version.
    db::Migrator(migrations_up_to(version)).run(*conn);
    return file;
}

// Calls open, which must throw a MigrateError, and returns that error so that the test can check
// its kind, version and text. If nothing is thrown, the test is marked as failed and a placeholder
// error is returned so that the caller can carry on. Exceptions of other types pass through.
template <class F>
MigrateError expect_refusal(F&& open) {
    try {
        open();
    } catch (const MigrateError& e) {
        return e;
    }
    ADD_FAILURE() << "the database was opened";
    return MigrateError(MigrateError::Kind::Execute, 0);
}

class Migrations : public ::testing::Test {
protected:
    // Has to come before the test body: DatabaseService::create() takes no path, and the tests
    // expect its file in this environment's data directory.
    void SetUp() override { env_.apply(); }
    TestEnv env_;
};

TEST_F(Migrations, FreshStartCreatesTheFileAndRecordsEveryVersion) {
    auto service = run_sync(db::DatabaseService::create());
    const auto file = env_.data_dir() / "db.sqlite";
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(service.pool().file(), file);
    service.pool().run_blocking([](Connection& c) {
        // 72 is the number of embedded scripts. The checksum test below expects the same number,
        // so adding a script means raising both.
        EXPECT_EQ(count(c, "SELECT COUNT(*) FROM _schema_migrations WHERE success = TRUE"), 72);
        // The scripts insert rows as well as creating tables, so a fresh database already holds
        // these templates and this workflow.
        EXPECT_EQ(count(c, "SELECT COUNT(*) FROM task_templates"), 3);
        EXPECT_EQ(count(c, "SELECT COUNT(*) FROM workflows"), 1);
        // SQLite keeps this setting per connection and leaves it off by default, so the 1 has to
        // come from how the pool's connection was set up.
        EXPECT_EQ(c.query_one<std::int64_t>("PRAGMA foreign_keys"), 1);
    });

    // The custom migrations run once: "initial" is recorded, a second run keeps one row.
    auto registry = db::CustomMigrationsRegistry::create();
    run_sync(registry.run_all(service.pool()));
    EXPECT_TRUE(run_sync(db::custom_migrations::is_applied(service.pool(), "initial")));
    run_sync(registry.run_all(service.pool()));
    service.pool().run_blocking([](Connection& c) {
        EXPECT_EQ(count(c, "SELECT COUNT(*) FROM custom_migrations WHERE name = 'initial'"), 1);
    });
}

// Every commit is synced (SQLite's FULL, also in WAL mode), and the database's files
// are close-on-exec: no program the server starts holds them.
TEST_F(Migrations, CommitsAreSyncedAndTheFilesStayOutOfChildren) {
    auto service = run_sync(db::DatabaseService::create());
    service.pool().run_blocking([](Connection& c) {
        EXPECT_EQ(c.query_one<std::string>("PRAGMA journal_mode"), "wal");
        EXPECT_EQ(c.query_one<std::int64_t>("PRAGMA synchronous"), 2);
        // A write makes sure that the log and shared-memory files are in use by the time the
        // descriptors are listed.
        c.execute("INSERT INTO custom_migrations (name) VALUES ('written')");
    });
    // SQLite names the two companion files by adding -wal and -shm to this path, so a prefix test
    // finds all three.
    const std::string base = (env_.data_dir() / "db.sqlite").string();
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // The error code form does not throw when a descriptor has gone since the directory was
        // listed; such an entry is skipped.
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (ec || target.rfind(base, 0) != 0) continue;
        ++seen;
        const int fd = std::stoi(entry.path().filename().string());
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << target;
    }
    EXPECT_GE(seen, 3);  // the file, its log and its shared memory
}

TEST_F(Migrations, SecondStartAppliesNothing) {
    const auto file = env_.root() / "db.sqlite";
    { auto first = db::DatabaseService::open(file); }
    auto conn = Connection::open(file);
    // The installation times serve as a fingerprint: a script that was applied and recorded again
    // would probably carry a new one.
    const auto before = conn->query_all<std::string>("SELECT installed_on FROM _schema_migrations ORDER BY version");
    // run returns the migrations it applied, so an empty result means there was nothing left to
    // do.
    EXPECT_TRUE(db::Migrator(db::embedded_migrations()).run(*conn).empty());
    auto again = db::DatabaseService::open(file);
    EXPECT_EQ(conn->query_all<std::string>("SELECT installed_on FROM _schema_migrations ORDER BY version"), before);
}

// The checksums are computed when the scripts are embedded; a database recorded
// what the runner hashed from each script's bytes, and one that differs in any
// script would refuse every existing database.
TEST_F(Migrations, EmbeddedChecksumsAreThoseOfTheScriptsBytes) {
    const auto all = db::embedded_migrations();
    ASSERT_EQ(all.size(), 72u);
    for (const auto& m : all) EXPECT_EQ(m.checksum, db::sha384(m.sql)) << m.version;
}

TEST_F(Migrations, ChangedScriptIsRefusedBeforeAnythingIsApplied) {
    const auto file = database_at(env_, 20250905090000);  // 40 migrations
    {
        auto conn = Connection::open(file);
        // 48 bytes is the length of a SHA-384 digest, so the record keeps its proper size and only
        // the content differs from the script's checksum.
        conn->execute("UPDATE _schema_migrations SET checksum = zeroblob(48) WHERE version = 20250701000000");
    }
    const auto e = expect_refusal([&] { db::DatabaseService::open(file); });
    EXPECT_EQ(e.kind(), MigrateError::Kind::VersionMismatch);
    EXPECT_EQ(e.version(), 20250701000000);
    EXPECT_STREQ(e.what(), "migration 20250701000000 was previously applied but has been modified");
    auto conn = Connection::open(file);
    // Still 40 records and no new table: the recorded checksums are compared before the first
    // pending script runs.
    EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM _schema_migrations"), 40);
    EXPECT_FALSE(table_exists(*conn, "follow_up_drafts"));
}

TEST_F(Migrations, UnknownVersionIsRefusedBeforeAnythingIsApplied) {
    const auto file = database_at(env_, 20250905090000);
    {
        auto conn = Connection::open(file);
        conn->execute(
            "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
            "VALUES (20990101000000, 'from a later build', TRUE, zeroblob(48), 1)");
    }
    const auto e = expect_refusal([&] { db::DatabaseService::open(file); });
    EXPECT_EQ(e.kind(), MigrateError::Kind::VersionMissing);
    EXPECT_STREQ(e.what(), "migration 20990101000000 was previously applied but is missing in the resolved migrations");
    auto conn = Connection::open(file);
    // The 40 records left by database_at and the one inserted above make 41, so no pending script
    // was added.
    EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM _schema_migrations"), 41);
    EXPECT_FALSE(table_exists(*conn, "follow_up_drafts"));
}

TEST_F(Migrations, PartlyAppliedMigrationIsRefused) {
    const auto file = database_at(env_, 20251208000002);
    {
        auto conn = Connection::open(file);
        // The scripts themselves ran to their end in database_at. Only the recorded success flag
        // is changed, and the refusal rests on that flag alone.
        conn->execute("UPDATE _schema_migrations SET success = FALSE WHERE version IN (20250725000000, 20251113000000, "
                      "20251010000000, 20250930000000)");
        conn->execute("UPDATE _schema_migrations SET success = FALSE WHERE version = 20251114000000");
        conn->execute("UPDATE _schema_migrations SET success = FALSE WHERE version = 20251113000000");
    }
    const auto e = expect_refusal([&] { db::DatabaseService::open(file); });
    EXPECT_EQ(e.kind(), MigrateError::Kind::PartiallyApplied);
    EXPECT_EQ(e.version(), 20251113000000);
    EXPECT_STREQ(e.what(),
                 "migration 20251113000000 is partially applied; try restoring from backup or resetting the database");
}

/// Scripts of a test's own, applied by the same runner.
std::vector<db::Migration> scripts(std::vector<db::EmbeddedScript> list) { return db::make_migrations(list); }

TEST_F(Migrations, FailingScriptLeavesNothingAndIsTriedAgain) {
    const auto file = env_.root() / "own.sqlite";
    auto conn = Connection::open(file);
    // Script 2 fails at its last statement: 1 passes the check x < 10, but 50 does not. By then
    // the column y and the first row exist, so there is something to undo.
    const auto list = scripts({
        {1, "create", "CREATE TABLE t (x INTEGER CHECK (x < 10));"},
        {2, "fill", "ALTER TABLE t ADD COLUMN y TEXT; INSERT INTO t (x) VALUES (1); INSERT INTO t (x) VALUES (50);"},
    });
    // The second round shows that script 1 is not run again, as its CREATE TABLE would then fail
    // under version 1, and that script 2 is not taken as done after its failure.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            db::Migrator(list).run(*conn);
            ADD_FAILURE() << "the failing script was applied";
        } catch (const MigrateError& e) {
            EXPECT_EQ(e.kind(), MigrateError::Kind::Execute);
            EXPECT_EQ(e.version(), 2);
            EXPECT_STREQ(e.what(), "while executing migration 2: CHECK constraint failed: x < 10");
        }
        EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM t"), 0);
        // Schema changes are transactional in SQLite, so the rollback removes the added column
        // together with the row.
        EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM pragma_table_info('t') WHERE name = 'y'"), 0);
        EXPECT_EQ(conn->query_all<std::int64_t>("SELECT version FROM _schema_migrations"), std::vector<std::int64_t>{1});
        // The same connection serves both rounds, and a transaction left open would be carried
        // over into the next one.
        EXPECT_FALSE(conn->in_transaction());
    }
}

TEST_F(Migrations, RebuildScriptsLeaveForeignKeysOnAlsoWhenTheyFail) {
    const auto file = env_.root() / "own.sqlite";
    auto conn = Connection::open(file);
    const auto list = scripts({
        {1, "rebuild",
         "COMMIT TRANSACTION; PRAGMA foreign_keys=OFF; BEGIN TRANSACTION; CREATE TABLE a (id INTEGER PRIMARY KEY); "
         "COMMIT; PRAGMA foreign_keys=ON; BEGIN TRANSACTION;"},
        {2, "broken rebuild",
         "COMMIT TRANSACTION; PRAGMA foreign_keys=OFF; BEGIN TRANSACTION; CREATE TABLE b (id INTEGER); "
         "INSERT INTO no_such_table VALUES (1); COMMIT; PRAGMA foreign_keys=ON; BEGIN TRANSACTION;"},
    });
    // Script 2 stops at its INSERT, after switching enforcement off and before switching it on, so
    // restoring it falls to the runner.
    EXPECT_THROW(db::Migrator(list).run(*conn), MigrateError);
    EXPECT_EQ(conn->query_one<std::int64_t>("PRAGMA foreign_keys"), 1);
    EXPECT_TRUE(table_exists(*conn, "a"));
    // The table was created in the transaction the script opened itself, which was still
    // uncommitted at the failure and is rolled back.
    EXPECT_FALSE(table_exists(*conn, "b"));
    EXPECT_EQ(conn->query_all<std::int64_t>("SELECT version FROM _schema_migrations"), std::vector<std::int64_t>{1});

    // The real rebuilds, run on one connection, end with enforcement on as well.
    auto fresh = Connection::open(env_.root() / "fresh.sqlite");
    db::Migrator(db::embedded_migrations()).run(*fresh);
    EXPECT_EQ(fresh->query_one<std::int64_t>("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(count(*fresh, "SELECT COUNT(*) FROM _schema_migrations WHERE version = 20251205000000"), 1);
}

TEST_F(Migrations, EveryNewConnectionPassesTheAfterConnectCallback) {
    // The callback holds a share of the counter, so the counter lives for as long as the callback
    // can be called. It is atomic because a connection may be opened on another thread.
    auto seen = std::make_shared<std::atomic<int>>(0);
    auto service = run_sync(db::DatabaseService::create_with_after_connect([seen](Connection& c) {
        ++*seen;
        EXPECT_FALSE(c.in_transaction());
    }));
    EXPECT_EQ(seen->load(), 1);

    // Connections past their lifetime are replaced, and the replacement passes too.
    db::PoolOptions short_lived;
    // With a lifetime of zero a connection is already too old at its next use, so each of the
    // three jobs below gets a new one.
    short_lived.max_lifetime = std::chrono::seconds(0);
    auto pool = db::DbPool::open(env_.root() / "other.sqlite", {}, short_lived, [seen](Connection&) { ++*seen; });
    // Read after the pool is open, so that connections made while opening it are not counted among
    // the three replacements.
    const int before = seen->load();
    for (int i = 0; i < 3; ++i) pool->run_blocking([](Connection& c) { c.execute_batch("SELECT 1"); });
    EXPECT_EQ(seen->load(), before + 3);
}

// The callback leaves a mark only its connections carry (temporary tables belong
// to one connection).
bool marked(Connection& c) {
    return c.query_one<bool>("SELECT EXISTS(SELECT 1 FROM temp.sqlite_master WHERE name = 'hooked')");
}

TEST_F(Migrations, HandleOpenedBesideStartsWithAnIdleConnectionOfTheFirst) {
    const auto file = env_.root() / "db.sqlite";
    auto plain = db::DatabaseService::open(file);
    ASSERT_EQ(plain.pool().size(), 1u);
    int calls = 0;
    auto hooked = plain.open_beside([&calls](Connection& c) {
        ++calls;
        // Without IF NOT EXISTS this statement throws if the callback is run twice on the same
        // connection.
        c.execute_batch("CREATE TEMP TABLE hooked (x)");
    });
    EXPECT_EQ(calls, 1);
    // The connection has moved rather than been shared: the first pool drops from one to none, and
    // the new pool holds it as idle.
    EXPECT_EQ(plain.pool().size(), 0u);
    EXPECT_EQ(hooked.pool().size(), 1u);
    EXPECT_EQ(hooked.pool().idle(), 1u);
    EXPECT_TRUE(hooked.pool().run_blocking([](Connection& c) { return marked(c); }));
    EXPECT_EQ(calls, 1);  // the adopted connection served, none was opened
    // The first handle opens a connection of its own at its next use, unmarked.
    EXPECT_FALSE(plain.pool().run_blocking([](Connection& c) { return marked(c); }));
    // The newly opened connection reads the same file, so the migration records are there although
    // the mark is not.
    EXPECT_GT(plain.pool().run_blocking([](Connection& c) { return count(c, "SELECT COUNT(*) FROM _schema_migrations"); }),
              0);
    EXPECT_EQ(plain.pool().size(), 1u);
}

TEST_F(Migrations, HandleOpenedBesideOpensItsOwnWhenNoConnectionIsIdleOrTheCallbackRefuses) {
    const auto file = env_.root() / "db.sqlite";
    auto plain = db::DatabaseService::open(file);
    int calls = 0;
    const auto mark = [&calls](Connection& c) {
        ++calls;
        c.execute_batch("CREATE TEMP TABLE hooked (x)");
    };
    {
        // Every connection of the first handle is lent: it keeps it.
        auto lease = plain.pool().acquire();
        auto hooked = plain.open_beside(mark);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(plain.pool().size(), 1u);
        EXPECT_TRUE(hooked.pool().run_blocking([](Connection& c) { return marked(c); }));
    }

    // A callback that refuses the adopted connection: it is closed, and a new one
    // passes the callback in its place.
    calls = 0;
    auto refusing_once = [&calls](Connection& c) {
        if (++calls == 1) throw db::DatabaseError("not this one");
        c.execute_batch("CREATE TEMP TABLE hooked (x)");
    };
    auto hooked = plain.open_beside(refusing_once);
    // The first call refuses the adopted connection and the second accepts its replacement. The
    // refused one does not go back to the first handle, whose size is therefore 0.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(plain.pool().size(), 0u);
    EXPECT_EQ(hooked.pool().size(), 1u);
    EXPECT_TRUE(hooked.pool().run_blocking([](Connection& c) { return marked(c); }));
}

TEST_F(Migrations, FailingAfterConnectCallbackEndsInThePoolTimeOut) {
    db::PoolOptions quick;
    // Each connection is refused, so only this limit ends the opening; 300 ms leaves time for
    // several tries.
    quick.acquire_timeout = std::chrono::milliseconds(300);
    int calls = 0;
    try {
        db::DatabaseService::open(env_.root() / "db.sqlite", [&calls](Connection&) {
            ++calls;
            throw db::DatabaseError("hook refused");
        }, quick);
        ADD_FAILURE() << "opened";
    } catch (const db::PoolTimedOut& e) {
        // The caller gets the pool's own timeout, not the error thrown by the callback.
        EXPECT_STREQ(e.what(), "pool timed out while waiting for an open connection");
    }
    EXPECT_GT(calls, 1);  // retried with a growing pause
}

// A custom migration that fails each time it is run, to show what the registry does with the
// failure.
class FailingMigration : public db::CustomMigration {
public:
    std::string_view name() const override { return "always fails"; }
    boost::asio::awaitable<void> run(db::DbPool&) override {
        throw std::runtime_error("cannot do it");
        // Never reached, but it makes the function a coroutine, so the exception comes out when
        // the result is awaited and not at the call itself.
        co_return;
    }
};

TEST_F(Migrations, FailedCustomMigrationIsNotRecordedAndStopsTheRun) {
    auto service = db::DatabaseService::open(env_.root() / "db.sqlite");
    auto registry = db::CustomMigrationsRegistry::create();
    registry.add(std::make_unique<FailingMigration>());
    // A migration wrongly recorded after the first failure would be skipped in the second round,
    // and nothing would be thrown.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THROW(run_sync(registry.run_all(service.pool())), std::runtime_error);
    }
    // What completed before the failure stays recorded; only the migration that threw is missing.
    EXPECT_TRUE(run_sync(db::custom_migrations::is_applied(service.pool(), "initial")));
    EXPECT_FALSE(run_sync(db::custom_migrations::is_applied(service.pool(), "always fails")));
    run_sync(db::custom_migrations::mark_applied(service.pool(), "initial"));  // already there: no error
}

TEST_F(Migrations, UnopenableFileFailsTheConstructor) {
    // A directory with the name of the database makes SQLite fail to open it.
    std::filesystem::create_directories(env_.root() / "dir.sqlite");
    EXPECT_THROW(db::DatabaseService::open(env_.root() / "dir.sqlite"), db::SqliteError);
    // The parent directory does not exist and open does not create it.
    EXPECT_THROW(db::DatabaseService::open(env_.root() / "missing" / "db.sqlite"), db::SqliteError);
}

}  // namespace
}  // namespace orvanta::testing
