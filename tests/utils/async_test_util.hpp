#pragma once

// Runs coroutines to completion in tests, with a deadline so a hang fails the test.

#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace orvanta::testing {

/// Runs `op` on `ctx` until it finishes; throws when it takes longer than `limit`.
template <class T>
T run_async(boost::asio::io_context& ctx, boost::asio::awaitable<T> op,
            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto fut = boost::asio::co_spawn(ctx, std::move(op), boost::asio::use_future);
    ctx.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("coroutine did not finish in time");
        ctx.run_one_for(std::chrono::milliseconds(10));
    }
    // Let helpers (blocking-pool tasks) release their hold on `ctx` before the caller
    // may destroy it.
    const auto drain_until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!ctx.stopped() && std::chrono::steady_clock::now() < drain_until) ctx.run_one_for(std::chrono::milliseconds(5));
    return fut.get();
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace orvanta::testing
