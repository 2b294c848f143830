/*
 * Checks that block_on returns a coroutine's result on a plain thread, on a worker of a
 * multi-threaded loop and on the thread of a single-threaded loop, and that EventLoops hands out
 * its loops in turn and drops pending work when destroyed. The block_on cases mostly wait on
 * slow_value, which answers -1 unless it resumes on a worker of the global runtime, so comparing
 * the value also checks where the work ran. Threads the tests start for their own loops declare a
 * role through RuntimeThreadScope before running the loop.
 */
#include "utils/runtime.hpp"

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "async_test_util.hpp"

namespace {

namespace asio = boost::asio;
using namespace orvanta::utils::runtime;
using std::chrono::milliseconds;

asio::awaitable<int> slow_value(int v, milliseconds delay) {
    asio::steady_timer t(co_await asio::this_coro::executor, delay);
    co_await t.async_wait(asio::use_awaitable);
    // Asked after the wait, so it tells which thread resumed the coroutine, not which one started
    // it.
    co_return GlobalRuntime::on_worker_thread() ? v : -1;
}

asio::awaitable<int> nested(int depth) {
    if (depth == 0) co_return co_await slow_value(1, milliseconds(1));
    // Holds its thread until the level below ends: nested(2) gives 1 + (1 + 1) = 3.
    co_return 1 + block_on(nested(depth - 1));
}

asio::awaitable<void> failing() {
    // Suspends once first, so the exception comes from a resumed coroutine rather than from its
    // first step.
    co_await slow_value(0, milliseconds(1));
    throw std::invalid_argument("bad input");
}

TEST(BlockOnTest, PlainThreadRunsOnTheGlobalRuntime) {
    EXPECT_EQ(current_role(), ThreadRole::Plain);
    EXPECT_EQ(block_on(slow_value(7, milliseconds(5))), 7);
    EXPECT_GE(rt().thread_count(), 2u);
}

TEST(BlockOnTest, WorkerOfMultiThreadedLoopKeepsOthersServing) {
    asio::io_context server;
    // Keeps run() from returning in the workers before anything is spawned.
    auto guard = asio::make_work_guard(server);
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) {
        workers.emplace_back([&] {
            RuntimeThreadScope scope(ThreadRole::MultiThread);
            server.run();
        });
    }
    std::atomic<int> ticks{0};
    std::atomic<bool> stop{false};
    asio::co_spawn(server, [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (!stop) {
            t.expires_after(milliseconds(5));
            co_await t.async_wait(asio::use_awaitable);
            ++ticks;
        }
    }, asio::detached);
    // The ticker shares the two workers with this blocking call: 200 ms leaves room for about 40
    // ticks of 5 ms, and more than 5 must pass. On failure the negated tick count shows up in the
    // message.
    auto result = asio::co_spawn(server, [&]() -> asio::awaitable<int> {
        const int before = ticks;
        const int v = block_on(slow_value(3, milliseconds(200)));
        co_return ticks - before > 5 ? v : -ticks;
    }, asio::use_future);
    EXPECT_EQ(result.get(), 3);
    stop = true;
    // Both the stopped ticker and the released guard are needed for run() to return; otherwise the
    // joins would hang.
    guard.reset();
    for (auto& w : workers) w.join();
}

TEST(BlockOnTest, SingleThreadedLoopUsesASideThread) {
    asio::io_context single;
    int got = 0;
    std::thread driver([&] {
        RuntimeThreadScope scope(ThreadRole::SingleThread);
        asio::co_spawn(single, [&]() -> asio::awaitable<void> {
            got = block_on(slow_value(11, milliseconds(5)));
            co_return;
        }, asio::detached);
        single.run();
    });
    // The join orders the write to got before the read below, so a plain int is enough.
    driver.join();
    EXPECT_EQ(got, 11);
}

TEST(BlockOnTest, ConcurrentFirstCallsShareOneRuntime) {
    std::atomic<GlobalRuntime*> seen[4] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            EXPECT_EQ(block_on(slow_value(i, milliseconds(1))), i);
            seen[i] = &rt();
        });
    }
    for (auto& t : threads) t.join();
    for (auto& s : seen) EXPECT_EQ(s.load(), seen[0].load());
}

TEST(BlockOnTest, NestedCallsDeeperThanTheWorkerCountFinish) {
    // More nested waits than workers: with 2 workers the depth is 5 and the result 6.
    const int depth = static_cast<int>(rt().thread_count()) + 3;
    EXPECT_EQ(block_on(nested(depth)), depth + 1);
}

// Loops are handed out in turn, each on a thread of its own, which blocks as a
// single-threaded loop does: on a side thread, the work going to the global runtime.
TEST(EventLoopsTest, TurnsOverLoopsAndTheirThreadsBlockOnASideThread) {
    EventLoops loops(2);
    ASSERT_EQ(loops.size(), 2u);
    auto thread_of = [](asio::any_io_executor ex) {
        return asio::co_spawn(ex, []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); },
                              asio::use_future)
            .get();
    };
    // With two loops the third call wraps round to the first.
    auto first = loops.next(), second = loops.next(), third = loops.next();
    EXPECT_NE(thread_of(first), thread_of(second));
    EXPECT_EQ(thread_of(first), thread_of(third));
    EXPECT_NE(thread_of(first), std::this_thread::get_id());

    auto waited = asio::co_spawn(first, []() -> asio::awaitable<int> {
        EXPECT_EQ(current_role(), ThreadRole::SingleThread);
        co_return block_on(slow_value(5, milliseconds(5)));
    }, asio::use_future);
    EXPECT_EQ(waited.get(), 5);
}

TEST(EventLoopsTest, StoppingDropsWhatStillWaits) {
    auto dropped = std::make_shared<int>(0);
    {
        EventLoops loops(1);
        asio::co_spawn(loops.next(), [keep = dropped]() -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await t.async_wait(asio::use_awaitable);
        }, asio::detached);
        // Gives the loop time to start the coroutine and reach its one-hour wait.
        std::this_thread::sleep_for(milliseconds(20));
        EXPECT_EQ(dropped.use_count(), 2);
    }
    // Destroying the loops must free the suspended coroutine, and the pointer it holds, without
    // waiting for the timer.
    EXPECT_EQ(dropped.use_count(), 1);
}

TEST(BlockOnTest, ExceptionsPassThroughUnchanged) {
    EXPECT_THROW(block_on(failing()), std::invalid_argument);
    std::thread driver([] {
        RuntimeThreadScope scope(ThreadRole::SingleThread);
        EXPECT_THROW(block_on(failing()), std::invalid_argument);
    });
    driver.join();
}

}  // namespace
