#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "db_fixture.hpp"
#include "support/wait.hpp"

namespace orvanta::testing {
namespace {

using db::sqlite::Connection;

class Pool : public DbTest {};

TEST_F(Pool, BlockingWorkLeavesTheCallersThreadFree) {
    boost::asio::io_context io;
    std::atomic<bool> timer_fired{false};   // written by the caller's loop, read on a pool thread
    std::atomic<bool> statement_done{false};
    bool saw_timer = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            co_await pool().run([&](Connection&) {
                // The statement holds its pool thread until the caller's loop has run
                // the timer: it could not if the statement ran on the caller's thread.
                saw_timer = orvanta::testing::wait_until([&] { return timer_fired.load(); }, std::chrono::seconds(10));
                statement_done = true;
            });
        },
        boost::asio::detached);
    boost::asio::steady_timer timer(io, std::chrono::milliseconds(20));
    timer.async_wait([&](boost::system::error_code) { timer_fired = !statement_done; });
    io.run();
    EXPECT_TRUE(saw_timer);
    EXPECT_TRUE(statement_done);
}

TEST_F(Pool, ErrorsReachTheCallerAndTransactionsDoNotLeak) {
    EXPECT_THROW(await(pool().run([](Connection& c) { c.execute("INSERT INTO no_such_table VALUES (1)"); })),
                 db::SqliteError);
    EXPECT_THROW(await(pool().run([](Connection& c) {
                     c.execute_batch("BEGIN");
                     c.execute("INSERT INTO custom_migrations (name) VALUES ('half')");
                     throw std::runtime_error("job failed");
                 })),
                 std::runtime_error);
    // The connection went back rolled back: the row is gone and no transaction is open.
    for (int i = 0; i < 12; ++i) {
        auto open = await(pool().run([](Connection& c) { return c.in_transaction(); }));
        EXPECT_FALSE(open);
    }
    EXPECT_EQ(await(pool().run([](Connection& c) {
                  return c.query_one<std::int64_t>("SELECT COUNT(*) FROM custom_migrations WHERE name = 'half'");
              })),
              0);
}

TEST_F(Pool, ManyCallersShareAtMostTenConnections) {
    boost::asio::io_context io;
    std::atomic<int> done{0};
    for (int i = 0; i < 200; ++i) {
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                const auto n = co_await pool().run(
                    [](Connection& c) { return c.query_one<std::int64_t>("SELECT COUNT(*) FROM task_templates"); });
                if (n == 3) ++done;
            },
            boost::asio::detached);
    }
    io.run();
    EXPECT_EQ(done.load(), 200);
    EXPECT_LE(pool().size(), 10u);
}

// An idle server should not hold a thread per possible connection: threads start
// only when jobs overlap, and never more than connections may be open.
TEST_F(Pool, ThreadsStartOnlyWhenJobsOverlap) {
    auto own = db::DatabaseService::open(db_file_);
    EXPECT_EQ(own.pool().threads(), 0u);
    for (int i = 0; i < 5; ++i) {
        await(own.pool().run([](Connection& c) { return c.query_one<std::int64_t>("SELECT 1"); }));
    }
    EXPECT_EQ(own.pool().threads(), 1u);

    // Four jobs that each wait for all four to have started need four threads.
    boost::asio::io_context io;
    std::atomic<int> inside{0};
    for (int i = 0; i < 4; ++i) {
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                co_await own.pool().run([&](Connection&) {
                    ++inside;
                    (void)orvanta::testing::wait_until([&] { return inside.load() == 4; }, std::chrono::seconds(10),
                                                       std::chrono::milliseconds(1));
                });
            },
            boost::asio::detached);
    }
    io.run();
    EXPECT_EQ(inside.load(), 4);
    EXPECT_EQ(own.pool().threads(), 4u);

    boost::asio::io_context many;
    for (int i = 0; i < 100; ++i) {
        boost::asio::co_spawn(
            many,
            [&]() -> boost::asio::awaitable<void> {
                // Jobs that take a little time, so that they overlap.
                co_await own.pool().run([](Connection&) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
            },
            boost::asio::detached);
    }
    many.run();
    EXPECT_LE(own.pool().threads(), 10u);
}

TEST_F(Pool, StatementsAreCachedPerConnection) {
    with_conn([](Connection& c) {
        const char* sql = "SELECT COUNT(*) FROM projects WHERE name = ?";
        const auto first = c.prepare(sql).raw();
        const auto second = c.prepare(sql).raw();
        EXPECT_EQ(first, second);
        // The same text lent twice at once is compiled a second time.
        auto held = c.prepare(sql);
        auto other = c.prepare(sql);
        EXPECT_NE(held.raw(), other.raw());
        EXPECT_THROW(c.prepare("SELECT 1; SELECT 2"), db::DatabaseError);
        EXPECT_THROW(c.execute("SELECT ?", 1, 2), db::DatabaseError);  // parameter count checked
    });
}

// A pool at rest gives back the page cache its statements filled, but for the
// connection it lends next; one in use keeps it, so a board read again and again,
// or again after a pause, is never read from cold.
TEST_F(Pool, IdleConnectionsGiveTheirCacheBackOnlyOnceThePoolIsQuiet) {
    db::PoolOptions options;
    options.max_connections = 2;
    options.give_back_after = std::chrono::milliseconds(500);
    auto own = db::DatabaseService::open(db_file_, {}, options);
    own.pool().run_blocking([](Connection& c) {
        c.execute_batch(
            "CREATE TABLE filler (b BLOB);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
            "INSERT INTO filler SELECT randomblob(1000) FROM n;");
    });
    const auto read_all = [](Connection& c) {
        (void)c.query_one<std::int64_t>("SELECT SUM(LENGTH(b)) FROM filler");
        return c.cache_bytes();
    };
    const auto wait_for_give_back = [&](std::size_t count) {
        orvanta::testing::wait_until([&] { return own.pool().give_backs() >= count; }, std::chrono::seconds(10));
        return own.pool().give_backs();
    };

    // Jobs closer together than the quiet period: the cache stays. A pool whose
    // quiet period no pause of this machine reaches shows it.
    {
        db::PoolOptions patient_options = options;
        patient_options.give_back_after = std::chrono::minutes(10);
        auto patient = db::DatabaseService::open(db_file_, {}, patient_options);
        for (int i = 0; i < 20; ++i) EXPECT_GT(await(patient.pool().run(read_all)), 1'000'000);
        EXPECT_TRUE(orvanta::testing::holds_for([&] { return patient.pool().give_backs() == 0; },
                                                std::chrono::milliseconds(100)));
        EXPECT_GT(patient.pool().run_blocking([](Connection& c) { return c.cache_bytes(); }), 1'000'000);
    }
    EXPECT_GT(await(own.pool().run(read_all)), 1'000'000);

    // A connection on loan is never quiet, however long it is held (longer than the
    // quiet period here).
    {
        auto lease = own.pool().acquire();
        EXPECT_TRUE(orvanta::testing::holds_for([&] { return own.pool().give_backs() == 0; },
                                                std::chrono::milliseconds(800)));
        EXPECT_GT(lease->cache_bytes(), 1'000'000);
    }

    // Two connections filled; the one back last is the one lent next.
    const Connection* next = nullptr;
    {
        std::optional<db::DbPool::Lease> first(own.pool().acquire());
        std::optional<db::DbPool::Lease> second(own.pool().acquire());
        EXPECT_GT(read_all(**first), 1'000'000);
        EXPECT_GT(read_all(**second), 1'000'000);
        next = &**second;
        first.reset();
        second.reset();
    }

    // Left alone, the other idle connection drops its pages; the next read, on the
    // connection that kept them, finds them there.
    EXPECT_EQ(wait_for_give_back(1), 1u);
    {
        db::DbPool::Lease warm = own.pool().acquire();
        db::DbPool::Lease cold = own.pool().acquire();
        EXPECT_EQ(&*warm, next);
        EXPECT_GT(warm->cache_bytes(), 1'000'000);
        EXPECT_LT(cold->cache_bytes(), 200'000);
        EXPECT_GT(read_all(*cold), 1'000'000);
    }
    EXPECT_EQ(wait_for_give_back(2), 2u);

    // Off when asked.
    options.give_back_after = std::chrono::milliseconds::zero();
    auto kept = db::DatabaseService::open(db_file_, {}, options);
    EXPECT_GT(await(kept.pool().run(read_all)), 1'000'000);
    EXPECT_TRUE(orvanta::testing::holds_for([&] { return kept.pool().give_backs() == 0; },
                                            std::chrono::milliseconds(700)));
    EXPECT_GT(kept.pool().run_blocking([](Connection& c) { return c.cache_bytes(); }), 1'000'000);
}

}  // namespace
}  // namespace orvanta::testing
