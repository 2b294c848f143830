#include "db/pool.hpp"

#include <algorithm>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "utils/log.hpp"

namespace orvanta::db {

namespace {
using Clock = std::chrono::steady_clock;

const std::shared_ptr<spdlog::logger>& pool_log() {
    static const auto log = utils::logger("db::pool");
    return log;
}
}  // namespace

DbPool::DbPool(std::filesystem::path file, sqlite::OpenOptions open_options, PoolOptions pool_options,
               AfterConnect after_connect)
    : file_(std::move(file)),
      open_options_(open_options),
      options_(pool_options),
      after_connect_(std::move(after_connect)),
      workers_(std::make_shared<Workers>(std::max<std::size_t>(1, pool_options.max_connections))) {}

DbPool::Workers::~Workers() {
    guard.reset();
    jobs.stop();
    for (auto& t : threads) t.join();
}

void DbPool::Workers::job_started() {
    const std::size_t wanted = busy.fetch_add(1, std::memory_order_acq_rel) + 1;
    std::lock_guard lk(mu);
    if (threads.size() >= wanted || threads.size() >= max_threads) return;
    threads.emplace_back([this] { jobs.run(); });
}

std::size_t DbPool::Workers::thread_count() const {
    std::lock_guard lk(mu);
    return threads.size();
}

std::shared_ptr<DbPool> DbPool::open(std::filesystem::path file, sqlite::OpenOptions open_options,
                                     PoolOptions pool_options, AfterConnect after_connect) {
    return adopt(nullptr, std::move(file), open_options, pool_options, std::move(after_connect));
}

std::shared_ptr<DbPool> DbPool::adopt(std::unique_ptr<sqlite::Connection> first, std::filesystem::path file,
                                      sqlite::OpenOptions open_options, PoolOptions pool_options,
                                      AfterConnect after_connect) {
    std::shared_ptr<DbPool> pool(
        new DbPool(std::move(file), open_options, pool_options, std::move(after_connect)));
    pool->self_ = pool;
    if (first && pool->after_connect_) {
        try {
            pool->after_connect_(*first);
        } catch (const std::exception& e) {
            pool_log()->error("preparing a new database connection failed: {}", e.what());
            first.reset();
        }
    }
    if (!first) {
        // The first connection creates the file and proves that it can be opened.
        pool->acquire();
        return pool;
    }
    {
        std::lock_guard lk(pool->mu_);
        ++pool->open_count_;
    }
    pool->release(std::move(first));
    return pool;
}

std::unique_ptr<sqlite::Connection> DbPool::take_idle() {
    std::lock_guard lk(mu_);
    if (idle_.empty()) return nullptr;
    auto conn = std::move(idle_.back().conn);
    idle_.pop_back();
    --open_count_;
    cv_.notify_all();
    return conn;
}

DbPool::~DbPool() {
    if (workers_ && workers_->jobs.get_executor().running_in_this_thread()) {
        // The last owner let go inside a statement's job: a thread cannot join
        // itself, so the (stopped) threads are left to the process.
        workers_->guard.reset();
        workers_->jobs.stop();
        (void)new std::shared_ptr<Workers>(std::move(workers_));
    }
    workers_.reset();
    std::lock_guard lk(mu_);
    idle_.clear();
}

std::size_t DbPool::size() const {
    std::lock_guard lk(mu_);
    return open_count_;
}

std::size_t DbPool::idle() const {
    std::lock_guard lk(mu_);
    return idle_.size();
}

std::size_t DbPool::give_backs() const {
    std::lock_guard lk(mu_);
    return give_backs_;
}

bool DbPool::expired(const Idle& idle, Clock::time_point now) const {
    return now - idle.conn->opened_at() >= options_.max_lifetime || now - idle.since >= options_.idle_timeout;
}

std::vector<std::unique_ptr<sqlite::Connection>> DbPool::reap_locked(Clock::time_point now) {
    std::vector<std::unique_ptr<sqlite::Connection>> closed;
    while (!idle_.empty() && expired(idle_.front(), now)) {
        closed.push_back(std::move(idle_.front().conn));
        idle_.pop_front();
        --open_count_;
    }
    return closed;
}

DbPool::Lease DbPool::acquire() {
    const auto start = Clock::now();
    const auto deadline = start + options_.acquire_timeout;
    std::unique_lock lk(mu_);
    ++quiet_round_;  // whatever quiet period was running is over
    const std::uint64_t ticket = next_ticket_++;
    queue_.push_back(ticket);

    for (;;) {
        const bool ready = cv_.wait_until(lk, deadline, [&] {
            return queue_.front() == ticket && (!idle_.empty() || open_count_ < options_.max_connections);
        });
        if (!ready) {
            queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
            cv_.notify_all();
            throw PoolTimedOut();
        }

        auto closed = reap_locked(Clock::now());
        std::unique_ptr<sqlite::Connection> conn;
        bool reused = false;
        if (!idle_.empty()) {
            Idle idle = std::move(idle_.back());
            idle_.pop_back();
            if (expired(idle, Clock::now())) {
                closed.push_back(std::move(idle.conn));
                --open_count_;
            } else {
                conn = std::move(idle.conn);
                reused = true;
            }
        }
        if (!reused) ++open_count_;  // a slot for the connection about to be opened
        queue_.pop_front();
        cv_.notify_all();
        lk.unlock();
        closed.clear();

        if (reused) {
            if (!options_.test_before_acquire || conn->ping()) {
                const auto waited = Clock::now() - start;
                if (waited > options_.slow_acquire) {
                    pool_log()->warn("acquiring a database connection took {} ms",
                                     std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
                }
                return Lease(*this, std::move(conn));
            }
            pool_log()->warn("a pooled database connection failed its check and is replaced");
            conn.reset();
            lk.lock();
            --open_count_;
            queue_.push_front(ticket);
            continue;
        }

        try {
            conn = connect(deadline);
        } catch (...) {
            lk.lock();
            --open_count_;
            cv_.notify_all();
            throw;
        }
        const auto waited = Clock::now() - start;
        if (waited > options_.slow_acquire) {
            pool_log()->warn("acquiring a database connection took {} ms",
                             std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
        }
        return Lease(*this, std::move(conn));
    }
}

std::unique_ptr<sqlite::Connection> DbPool::connect(Clock::time_point deadline) {
    auto pause = std::chrono::milliseconds(10);
    for (;;) {
        auto conn = sqlite::Connection::open(file_, open_options_);
        if (!after_connect_) return conn;
        try {
            after_connect_(*conn);
            return conn;
        } catch (const std::exception& e) {
            pool_log()->error("preparing a new database connection failed: {}", e.what());
        }
        conn.reset();
        if (Clock::now() + pause >= deadline) throw PoolTimedOut();
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    }
}

void DbPool::release(std::unique_ptr<sqlite::Connection> conn) {
    if (conn->in_transaction()) {
        // A job ended (by an exception) inside a transaction; never lend that out.
        try {
            conn->execute_batch("ROLLBACK");
        } catch (const std::exception& e) {
            pool_log()->warn("closing a connection whose transaction could not be rolled back: {}", e.what());
            conn.reset();
        }
    }
    std::vector<std::unique_ptr<sqlite::Connection>> closed;
    {
        std::lock_guard lk(mu_);
        const auto now = Clock::now();
        if (conn) {
            idle_.push_back(Idle{std::move(conn), now});
        } else {
            --open_count_;
        }
        closed = reap_locked(now);
        if (idle_.size() == open_count_) arm_give_back_locked();
        cv_.notify_all();
    }
}

void DbPool::arm_give_back_locked() {
    if (options_.give_back_after <= std::chrono::milliseconds::zero() || !workers_) return;
    const std::uint64_t round = ++quiet_round_;
    // Waits on the job threads: a pool that never ran a job there has no caches
    // worth giving back.
    workers_->quiet.expires_after(options_.give_back_after);
    workers_->quiet.async_wait([weak = self_, round](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto pool = weak.lock()) pool->give_back(round);
    });
}

void DbPool::give_back(std::uint64_t quiet_round) {
    {
        std::lock_guard lk(mu_);
        if (quiet_round != quiet_round_) return;
        // The pages stay in the system's file cache: the next statement reads them
        // from there, without touching the disk. The connection lent next (the last
        // one back) keeps its cache, so that the first read after a pause, a board
        // opened again, does not build it anew.
        for (std::size_t i = 0; i + 1 < idle_.size(); ++i) idle_[i].conn->release_memory();
        ++give_backs_;
    }
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
    // Freed pages of every thread's heap, the caches' included, go back at once
    // rather than when a heap's top happens to be free. Not beside AddressSanitizer,
    // whose allocator owns the heap: glibc's trim then walks arenas that other
    // threads change under it, and crashed the process now and then.
    ::malloc_trim(0);
#endif
}

DbPool::Lease::~Lease() {
    if (conn_) pool_->release(std::move(conn_));
}

}  // namespace orvanta::db
