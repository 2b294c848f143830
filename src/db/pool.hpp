#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/sqlite.hpp"

namespace orvanta::db {

/// Receives every connection the pool opens, before its first use (the change
/// hook registers its callbacks here). Runs on a pool thread; throwing fails
/// that connection, which is closed and replaced.
using AfterConnect = std::function<void(sqlite::Connection&)>;

struct PoolOptions {
    std::size_t max_connections = 10;
    std::chrono::milliseconds acquire_timeout{30'000};
    std::chrono::milliseconds slow_acquire{2'000};
    std::chrono::seconds max_lifetime{1800};
    std::chrono::seconds idle_timeout{600};
    bool test_before_acquire = true;
    /// Once no connection has been lent for this long, the idle connections give
    /// their page caches back and the allocator returns free memory to the
    /// system: a server at rest keeps only what it needs to stay open (zero: never).
    std::chrono::milliseconds give_back_after{1000};
};

namespace detail {
/// How a job's awaitable completes: with its exception and its value, if any.
template <class R>
struct JobSignature {
    using type = void(std::exception_ptr, R);
};
template <>
struct JobSignature<void> {
    using type = void(std::exception_ptr);
};
}  // namespace detail

/// A pool of connections over one database file. Statements run on the pool's
/// own threads (one per connection at most), never on the caller's executor.
/// Waiters for a connection are served in the order they asked.
class DbPool {
public:
    /// Creates the pool and opens its first connection (creating the file when
    /// allowed). Throws the database error of that first connection.
    static std::shared_ptr<DbPool> open(std::filesystem::path file, sqlite::OpenOptions open_options = {},
                                        PoolOptions pool_options = {}, AfterConnect after_connect = {});

    /// As open(), with `first`, a connection over `file` that another pool gave up
    /// (set up as `open_options` asks), as the first connection instead of a new
    /// one: it passes through `after_connect` like any other and waits idle. Should
    /// the callback refuse it, a new connection is opened as open() does.
    static std::shared_ptr<DbPool> adopt(std::unique_ptr<sqlite::Connection> first, std::filesystem::path file,
                                         sqlite::OpenOptions open_options = {}, PoolOptions pool_options = {},
                                         AfterConnect after_connect = {});

    ~DbPool();
    DbPool(const DbPool&) = delete;
    DbPool& operator=(const DbPool&) = delete;

    /// Runs `f(connection)` on a pool thread with a connection held for the
    /// whole call and resumes the caller on its own executor with the result;
    /// an exception thrown by `f` is rethrown in the caller. The pool must
    /// outlive the call.
    ///
    /// Capture by reference (`[&]`): the awaiting frame outlives the job, and
    /// GCC 12 destroys closure and aggregate temporaries with non-trivial
    /// members twice when they stand inside a `co_await` expression.
    template <class F>
    auto run(F f) -> boost::asio::awaitable<std::invoke_result_t<F&, sqlite::Connection&>> {
        using R = std::invoke_result_t<F&, sqlite::Connection&>;
        workers_->job_started();
        auto job = run_job<R>(this, std::move(f));
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, typename detail::JobSignature<R>::type>(
            HandOver{workers_}, boost::asio::use_awaitable, std::move(job));
    }

    /// As run(), on the calling thread (start-up, tests, other blocking code).
    template <class F>
    auto run_blocking(F&& f) -> std::invoke_result_t<F&, sqlite::Connection&> {
        auto lease = acquire();
        return f(*lease);
    }

    const std::filesystem::path& file() const { return file_; }
    /// Threads started for running jobs so far (at most the maximum of connections).
    std::size_t threads() const { return workers_->thread_count(); }
    /// Jobs handed to `run` whose function has not returned yet (queued or running).
    std::size_t jobs_in_flight() const { return workers_->busy.load(std::memory_order_acquire); }
    /// Connections open right now (idle and in use).
    std::size_t size() const;
    std::size_t idle() const;
    /// Times the idle connections gave their caches back so far.
    std::size_t give_backs() const;

    /// A connection on loan; returned to the pool when the lease ends.
    class Lease {
    public:
        Lease(DbPool& pool, std::unique_ptr<sqlite::Connection> conn) : pool_(&pool), conn_(std::move(conn)) {}
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        sqlite::Connection& operator*() const { return *conn_; }
        sqlite::Connection* operator->() const { return conn_.get(); }

    private:
        DbPool* pool_;
        std::unique_ptr<sqlite::Connection> conn_;
    };

    /// Waits (blocking) for a connection: an idle one that passes its checks,
    /// else a new one while fewer than the maximum are open. Throws PoolTimedOut
    /// after the acquire time-out.
    Lease acquire();

    /// Takes one idle connection out of the pool, which no longer counts it as its
    /// own (for another pool to adopt); none when every connection is lent.
    std::unique_ptr<sqlite::Connection> take_idle();

private:
    /// The threads that run the jobs: one is started whenever a job arrives while
    /// every thread has one, up to the pool's maximum, so an idle pool holds only
    /// as many threads as it ever needed at once.
    struct Workers {
        explicit Workers(std::size_t max) : max_threads(max) {}
        ~Workers();
        void job_started();
        void job_ended() { busy.fetch_sub(1, std::memory_order_acq_rel); }
        std::size_t thread_count() const;

        const std::size_t max_threads;
        boost::asio::io_context jobs;
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{jobs.get_executor()};
        std::atomic<std::size_t> busy{0};  // jobs handed over and not yet done
        mutable std::mutex mu;
        std::vector<std::thread> threads;
        // Runs on the job threads; declared after `jobs`, so it goes first. Used
        // only under the pool's lock.
        boost::asio::steady_timer quiet{jobs};
    };

    /// Hands a job to the workers. The caller can be resumed on another thread,
    /// and let go of the last owner of the pool, before the hand-over has
    /// returned (asio wakes a worker after releasing the queue's lock): the
    /// workers stay alive until then.
    struct HandOver {
        std::shared_ptr<Workers> workers;
        template <class Handler, class Job>
        void operator()(Handler&& handler, Job job) const {
            // A copy of our own: the object holding this one may go with the caller.
            const std::shared_ptr<Workers> keep = workers;
            boost::asio::co_spawn(keep->jobs.get_executor(), std::move(job), std::forward<Handler>(handler));
        }
    };

    template <class R, class F>
    static boost::asio::awaitable<R> run_job(DbPool* self, F f) {
        struct Done {
            Workers* w;
            ~Done() { w->job_ended(); }
        } done{self->workers_.get()};
        auto lease = self->acquire();
        if constexpr (std::is_void_v<R>) {
            f(*lease);
            co_return;
        } else {
            co_return f(*lease);
        }
    }

    DbPool(std::filesystem::path file, sqlite::OpenOptions open_options, PoolOptions pool_options,
           AfterConnect after_connect);

    struct Idle {
        std::unique_ptr<sqlite::Connection> conn;
        std::chrono::steady_clock::time_point since;
    };

    /// Opens a connection and passes it through the after-connect callback,
    /// retrying a failing callback with a growing pause until `deadline`.
    std::unique_ptr<sqlite::Connection> connect(std::chrono::steady_clock::time_point deadline);
    void release(std::unique_ptr<sqlite::Connection> conn);
    /// Starts the quiet period when nothing is lent; called with mu_ held.
    void arm_give_back_locked();
    void give_back(std::uint64_t quiet_round);
    bool expired(const Idle& idle, std::chrono::steady_clock::time_point now) const;
    /// Closes idle connections past the idle time-out; called with mu_ held.
    std::vector<std::unique_ptr<sqlite::Connection>> reap_locked(std::chrono::steady_clock::time_point now);

    std::filesystem::path file_;
    sqlite::OpenOptions open_options_;
    PoolOptions options_;
    AfterConnect after_connect_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Idle> idle_;           // most recently returned at the back
    std::size_t open_count_ = 0;      // idle + lent + being opened
    std::deque<std::uint64_t> queue_; // tickets of waiting acquirers, first come first served
    std::uint64_t next_ticket_ = 0;
    std::uint64_t quiet_round_ = 0;   // moves on with every acquire and every quiet period armed
    std::size_t give_backs_ = 0;

    std::weak_ptr<DbPool> self_;
    std::shared_ptr<Workers> workers_;
};

}  // namespace orvanta::db
