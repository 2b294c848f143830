// The last owner of a pool let go by a coroutine on a multi-threaded runtime,
// while other coroutines are still handing statements to the pool's threads.
// The caller of a job can be resumed on another thread, and drop the pool, before
// the thread that handed the job over has returned from doing so.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "db/pool.hpp"
#include "support/temp_env.hpp"
#include "support/wait.hpp"

namespace orvanta::testing {
namespace {

using db::sqlite::Connection;

// Each caller holds the pool while it runs a few statements and lets go after
// its last one; whichever caller ends last takes the pool down.
boost::asio::awaitable<void> use_then_drop(std::shared_ptr<db::DbPool> pool, int statements,
                                           std::atomic<int>& finished) {
    for (int i = 0; i < statements; ++i) {
        co_await pool->run([&](Connection&) { return i; });
    }
    pool.reset();
    finished.fetch_add(1);
}

TEST(PoolTeardownStress, LastOwnerDroppedByAResumedCallerWhileJobsAreHandedOver) {
    TempDir dir;
    constexpr int kPools = 400;
    constexpr int kCallersPerPool = 6;
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::vector<std::thread> runtime;
    for (int i = 0; i < 4; ++i) runtime.emplace_back([&] { io.run(); });

    std::atomic<int> finished{0};
    db::PoolOptions options;
    options.max_connections = 4;
    // Jobs that end at once, so that a caller can be resumed within the hand-over.
    options.test_before_acquire = false;
    for (int p = 0; p < kPools; ++p) {
        auto pool = db::DbPool::open(dir.path() / ("p" + std::to_string(p % 8) + ".sqlite"), {}, options);
        for (int c = 0; c < kCallersPerPool; ++c) {
            boost::asio::co_spawn(io, use_then_drop(pool, 1 + c % 3, finished), boost::asio::detached);
        }
        // From here on only the callers own the pool.
    }

    (void)orvanta::testing::wait_until([&] { return finished.load() >= kPools * kCallersPerPool; },
                                       std::chrono::seconds(120));
    guard.reset();
    for (auto& t : runtime) t.join();
    EXPECT_EQ(finished.load(), kPools * kCallersPerPool);
}

}  // namespace
}  // namespace orvanta::testing
