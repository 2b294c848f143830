#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/blocking.hpp"

namespace orvanta::services::git {

template <class F>
struct BlockingTask {
    using Result = std::invoke_result_t<F&>;
    explicit BlockingTask(F&& fn) : f(std::move(fn)) {}
    void run() {
        try {
            if constexpr (std::is_void_v<Result>) {
                f();
            } else {
                result.emplace(f());
            }
        } catch (...) {
            error = std::current_exception();
        }
    }
    F f;
    std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
    std::exception_ptr error;
};

/// Runs `f` on the blocking pool and resumes the caller on its own executor,
/// rethrowing what `f` threw. The function and its result live on the heap, not
/// in a lambda capture of a coroutine parameter, which GCC 12 miscompiles.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
    auto task = std::make_shared<BlockingTask<F>>(std::move(f));
    auto executor = co_await boost::asio::this_coro::executor;
    auto initiate = [task, executor](auto handler) {
        boost::asio::post(utils::blocking_pool(), [task, executor, h = std::move(handler)]() mutable {
            task->run();
            boost::asio::post(executor, std::move(h));
        });
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(std::move(initiate),
                                                                                     boost::asio::use_awaitable);
    if (task->error) std::rethrow_exception(task->error);
    if constexpr (!std::is_void_v<std::invoke_result_t<F&>>) co_return std::move(*task->result);
}

}  // namespace orvanta::services::git
