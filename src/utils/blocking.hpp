#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvanta::utils {

/// The process-wide pool for blocking work (libgit2, file walks, synchronous child
/// runs); SQLite runs on the database pool's own threads instead (`DbPool::run`).
boost::asio::thread_pool& blocking_pool();

namespace detail {

template <class W>
struct BlockingWork {
    static constexpr bool kCoroutine = false;
    using Result = std::invoke_result_t<W&>;
};

template <class T, class Executor>
struct BlockingWork<boost::asio::awaitable<T, Executor>> {
    static constexpr bool kCoroutine = true;
    using Result = T;
};

template <class R, class F>
boost::asio::awaitable<R> call_blocking(F f) {
    if constexpr (std::is_void_v<R>) {
        f();
        co_return;
    } else {
        co_return f();
    }
}

}  // namespace detail

/// Runs `work` (a callable of no arguments, or a coroutine such as one that parses a
/// whole stored log) on the blocking pool's threads and resumes the caller on its own
/// executor with its result or its exception; it sets no deadline: work that can hang
/// carries its own.
template <class Work>
boost::asio::awaitable<typename detail::BlockingWork<Work>::Result> spawn_blocking(Work work) {
    // Not a coroutine, and the callable lives in a coroutine's parameter rather than
    // in a capture: GCC 12 destroys closure temporaries of a co_await expression twice.
    if constexpr (detail::BlockingWork<Work>::kCoroutine) {
        return boost::asio::co_spawn(blocking_pool(), std::move(work), boost::asio::use_awaitable);
    } else {
        using R = typename detail::BlockingWork<Work>::Result;
        return boost::asio::co_spawn(blocking_pool(), detail::call_blocking<R>(std::move(work)),
                                     boost::asio::use_awaitable);
    }
}

}  // namespace orvanta::utils
