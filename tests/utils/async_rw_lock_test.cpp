// The coroutine read-write lock: readers share, writers exclude, across threads.

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/async_rw_lock.hpp"

namespace orvanta::testing {
namespace {

namespace asio = boost::asio;
using utils::AsyncRwLock;

TEST(AsyncRwLock, ReadersShareWritersExcludeAcrossThreads) {
    asio::io_context io;
    AsyncRwLock lock;
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<bool> overlap{false};
    std::atomic<int> finished{0};
    std::atomic<int> failed{0};
    // A plain int on purpose: writers alone change it, under the write lock, and it is read after
    // the threads are joined.
    int counter = 0;
    for (int i = 0; i < 50; ++i) {
        asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor);
            // Of the 50 coroutines, i = 0, 5, ... 45 write, which makes 10 writers and 40 readers.
            if (i % 5 == 0) {
                auto g = co_await lock.write();
                // Both sides announce themselves before looking for the other, so if a reader and
                // a writer overlap, at least one of them sees it. fetch_add returns the count
                // before the addition, so a lone writer gets 0.
                if (writers.fetch_add(1) != 0 || readers.load() != 0) overlap = true;
                t.expires_after(std::chrono::milliseconds(1));
                co_await t.async_wait(asio::use_awaitable);  // held across a suspension
                ++counter;
                // The count drops while the guard is still held; dropping it later could make the
                // next holder see a false overlap.
                writers.fetch_sub(1);
            } else {
                auto g = co_await lock.read();
                readers.fetch_add(1);
                if (writers.load() != 0) overlap = true;
                t.expires_after(std::chrono::milliseconds(1));
                co_await t.async_wait(asio::use_awaitable);
                readers.fetch_sub(1);
            }
        }, [&](std::exception_ptr e) { (e ? failed : finished).fetch_add(1); });
    }
    std::vector<std::thread> threads;
    // The coroutines are spawned first, since run() returns at once on a context without work.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(overlap);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(finished.load(), 50);
    EXPECT_EQ(counter, 10);
}

TEST(AsyncRwLock, TryLocksDoNotWait) {
    AsyncRwLock lock;
    auto r = lock.try_read();
    ASSERT_TRUE(r);
    // This second guard is a temporary, gone at the end of the statement, so r alone blocks the
    // writer below.
    EXPECT_TRUE(lock.try_read());
    EXPECT_FALSE(lock.try_write());
    r->release();
    auto w = lock.try_write();
    ASSERT_TRUE(w);
    EXPECT_FALSE(lock.try_read());
}

}  // namespace
}  // namespace orvanta::testing
