#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvanta::utils {

/// The process-wide pool for blocking work (SQLite, libgit2, file walks).
boost::asio::thread_pool& blocking_pool();

/// Runs `f` on the blocking pool and resumes the caller on its own executor
/// with the result; an exception thrown by `f` is rethrown in the caller.
template <class F>
auto spawn_blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    // Build the task and the operation as named values: GCC 12 destroys some
    // temporaries inside a co_await expression twice.
    auto task = [f = std::move(f)]() mutable -> boost::asio::awaitable<R> {
        if constexpr (std::is_void_v<R>) {
            f();
            co_return;
        } else {
            co_return f();
        }
    };
    auto op = boost::asio::co_spawn(blocking_pool(), std::move(task), boost::asio::use_awaitable);
    co_return co_await std::move(op);
}

/// Runs the coroutine `work` on the blocking pool and resumes the caller on its own
/// executor with its result. For work a connection loop must not be held by, such
/// as parsing a whole stored log: every connection on that loop would wait for it.
template <class T>
boost::asio::awaitable<T> on_blocking_pool(boost::asio::awaitable<T> work) {
    auto op = boost::asio::co_spawn(blocking_pool(), std::move(work), boost::asio::use_awaitable);
    co_return co_await std::move(op);
}

}  // namespace orvanta::utils
