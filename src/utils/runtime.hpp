#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace orvanta::utils::runtime {

/// What kind of event loop the calling thread runs, as far as `block_on` cares.
enum class ThreadRole {
    Plain,         ///< no event loop (also threads of the blocking pool)
    MultiThread,   ///< a worker of a multi-threaded event loop (the server's, the global one)
    SingleThread,  ///< the only thread driving an event loop of its own
};

/// The role of the calling thread; Plain unless a RuntimeThreadScope says otherwise.
ThreadRole current_role();

/// Marks the calling thread's role for its lifetime. Threads that run an event loop
/// (`io_context::run`) create one before running it.
class RuntimeThreadScope {
public:
    explicit RuntimeThreadScope(ThreadRole role);
    ~RuntimeThreadScope();
    RuntimeThreadScope(const RuntimeThreadScope&) = delete;
    RuntimeThreadScope& operator=(const RuntimeThreadScope&) = delete;

private:
    ThreadRole previous_;
    bool previous_global_;
};

/// The process-wide event loop behind `block_on`: one io_context run by one thread per
/// core, two to four, built on first use and never shut down.
class GlobalRuntime {
public:
    boost::asio::io_context& context() { return ctx_; }
    boost::asio::any_io_executor executor() { return ctx_.get_executor(); }
    std::size_t thread_count() const { return threads_.size(); }

    /// Whether the calling thread is one of this runtime's workers.
    static bool on_worker_thread();

    GlobalRuntime();
    ~GlobalRuntime() = delete;

private:
    boost::asio::io_context ctx_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

/// Event loops of one thread each, handed out in turn. What runs on one of them never
/// waits for a lock of its loop nor hands its completions to another thread: for the
/// server's connections, where a message that reaches a hundred viewers wakes each loop
/// once, and its viewers are served one after the other, instead of waking every worker
/// of a shared loop for each of them. Their threads are single-threaded loops for
/// `block_on`, which then waits on a side thread.
class EventLoops {
public:
    /// Starts `count` loops (at least one); throws std::runtime_error when a thread
    /// cannot be started, leaving nothing running.
    explicit EventLoops(std::size_t count);
    /// Stops the loops (what still waits on them is dropped) and joins their threads.
    ~EventLoops();
    EventLoops(const EventLoops&) = delete;
    EventLoops& operator=(const EventLoops&) = delete;

    /// The executor of the next loop in turn.
    boost::asio::any_io_executor next();
    std::size_t size() const { return loops_.size(); }

private:
    void stop();
    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> turn_{0};
};

/// The server's connection loops: two (one on a single core), built on first use and,
/// like the global runtime, never shut down.
EventLoops& connection_loops();

/// The global runtime, built under a once-only guard on the first call. A failed build
/// throws std::runtime_error("cannot build the global runtime: ...") and is retried by
/// the next call.
GlobalRuntime& rt();

namespace detail {

// Keeps the global runtime at full strength while one of its own workers blocks.
class CompensatingWorker {
public:
    CompensatingWorker();
    ~CompensatingWorker();

private:
    std::shared_ptr<std::atomic<bool>> done_;
    std::thread thread_;
};

template <class T>
T run_on_global(boost::asio::awaitable<T> op) {
    std::optional<CompensatingWorker> extra;
    if (GlobalRuntime::on_worker_thread()) extra.emplace();
    auto fut = boost::asio::co_spawn(rt().executor(), std::move(op), boost::asio::use_future);
    return fut.get();
}

}  // namespace detail

/// Runs `op` to completion on the global runtime and returns its result, blocking the
/// calling thread; for synchronous code that must wait on asynchronous work. Usable
/// from a plain thread, a worker of a multi-threaded loop (whose other workers go on
/// serving) and a thread driving a single-threaded loop (through a side thread, that
/// loop's other tasks waiting). Exceptions of `op` are rethrown unchanged. No time
/// limit of its own: bound `op` itself.
template <class T>
T block_on(boost::asio::awaitable<T> op) {
    if (current_role() != ThreadRole::SingleThread) return detail::run_on_global(std::move(op));
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
    std::exception_ptr failure;
    std::thread side;
    try {
        side = std::thread([&] {
            try {
                if constexpr (std::is_void_v<T>) {
                    detail::run_on_global(std::move(op));
                    out.emplace(true);
                } else {
                    out.emplace(detail::run_on_global(std::move(op)));
                }
            } catch (...) {
                failure = std::current_exception();
            }
        });
    } catch (const std::system_error& e) {
        throw std::runtime_error(std::string("cannot start the block_on thread: ") + e.what());
    }
    side.join();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace orvanta::utils::runtime
