// Blocking work handed over while the process exits. Event loops that are never
// stopped (the global runtime among them) keep resuming coroutines while exit
// destroys the program's static objects; a hand-over to the blocking pool must
// still find the pool there.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "utils/blocking.hpp"

namespace orvanta::testing {
namespace {

// A loop that is never stopped, as the global runtime.
boost::asio::io_context* still_running = nullptr;

boost::asio::awaitable<int> three() { co_return 3; }

// Both forms of work: a coroutine and a plain callable.
boost::asio::awaitable<int> hand_over_once() {
    auto coroutine = utils::spawn_blocking(three());
    const int first = co_await std::move(coroutine);
    auto callable = utils::spawn_blocking([] { return 4; });
    co_return first + co_await std::move(callable);
}

// Runs after exit has destroyed the static objects made after its registration.
void hand_over_during_exit() {
    auto done = boost::asio::co_spawn(*still_running, hand_over_once(), boost::asio::use_future);
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready || done.get() != 7) std::_Exit(3);
}

// Runs in a child process: registered before the pool's first use, the exit
// handler runs once the program's teardown has gone past the pool.
[[noreturn]] void exit_with_a_loop_still_running() {
    std::atexit(&hand_over_during_exit);
    still_running = new boost::asio::io_context();
    (void)new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(still_running->get_executor());
    std::thread([] { still_running->run(); }).detach();
    auto first = boost::asio::co_spawn(*still_running, hand_over_once(), boost::asio::use_future);
    if (first.get() != 7) std::_Exit(2);
    std::exit(0);
}

TEST(BlockingPoolAtExit, WorkHandedOverDuringExitStillRuns) {
    // A fresh process: a forked child would lack the pool's threads, and the
    // pool must not have been made before the exit handler is registered.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_with_a_loop_still_running(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvanta::testing
