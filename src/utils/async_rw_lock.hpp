#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/async_wait.hpp"

namespace orvanta::utils {

/// A read-write lock for coroutines: waiting suspends the coroutine instead of
/// blocking its thread, so a guard may be held across `co_await` and released on
/// another thread. Waiters are served first come, first served; a reader that
/// arrives while a writer waits queues behind it, so writers are not starved.
/// The lock must outlive its guards.
class AsyncRwLock {
public:
    class ReadGuard {
    public:
        ReadGuard(ReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
        ReadGuard& operator=(ReadGuard&& o) noexcept {
            if (this != &o) {
                release();
                lock_ = std::exchange(o.lock_, nullptr);
            }
            return *this;
        }
        ReadGuard(const ReadGuard&) = delete;
        ReadGuard& operator=(const ReadGuard&) = delete;
        ~ReadGuard() { release(); }
        /// Gives the read access back early.
        void release() {
            if (lock_) std::exchange(lock_, nullptr)->unlock_read();
        }

    private:
        friend class AsyncRwLock;
        explicit ReadGuard(AsyncRwLock* lock) : lock_(lock) {}
        AsyncRwLock* lock_;
    };

    class WriteGuard {
    public:
        WriteGuard(WriteGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
        WriteGuard& operator=(WriteGuard&& o) noexcept {
            if (this != &o) {
                release();
                lock_ = std::exchange(o.lock_, nullptr);
            }
            return *this;
        }
        WriteGuard(const WriteGuard&) = delete;
        WriteGuard& operator=(const WriteGuard&) = delete;
        ~WriteGuard() { release(); }
        void release() {
            if (lock_) std::exchange(lock_, nullptr)->unlock_write();
        }

    private:
        friend class AsyncRwLock;
        explicit WriteGuard(AsyncRwLock* lock) : lock_(lock) {}
        AsyncRwLock* lock_;
    };

    AsyncRwLock() = default;
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    /// Shared access; waits while a writer holds the lock or waits for it.
    boost::asio::awaitable<ReadGuard> read();

    /// Exclusive access; waits for every current holder.
    boost::asio::awaitable<WriteGuard> write();

    /// Shared access when it is free right now, without waiting.
    std::optional<ReadGuard> try_read() {
        std::lock_guard lock(mu_);
        if (writer_ || !queue_.empty()) return std::nullopt;
        ++readers_;
        return ReadGuard(this);
    }

    /// Exclusive access when nobody holds or waits for the lock.
    std::optional<WriteGuard> try_write() {
        std::lock_guard lock(mu_);
        if (writer_ || readers_ > 0 || !queue_.empty()) return std::nullopt;
        writer_ = true;
        return WriteGuard(this);
    }

private:
    using WaitOp = async_wait::WaitOp<>;

    struct Waiter {
        bool write;
        std::unique_ptr<WaitOp> op;
    };

    template <class Token>
    auto async_acquire(bool write, Token&& token) {
        return boost::asio::async_initiate<Token, void()>(
            [this, write](auto handler) {
                auto op = async_wait::make_wait_op<>(std::move(handler));
                {
                    std::lock_guard lock(mu_);
                    const bool free_now =
                        queue_.empty() && !writer_ && (write ? readers_ == 0 : true);
                    if (!free_now) {
                        queue_.push_back(Waiter{write, std::move(op)});
                        return;
                    }
                    if (write) writer_ = true;
                    else ++readers_;
                }
                op->complete();
            },
            token);
    }

    void unlock_read() {
        std::deque<std::unique_ptr<WaitOp>> wake;
        {
            std::lock_guard lock(mu_);
            --readers_;
            grant_locked(wake);
        }
        for (auto& op : wake) op->complete();
    }

    void unlock_write() {
        std::deque<std::unique_ptr<WaitOp>> wake;
        {
            std::lock_guard lock(mu_);
            writer_ = false;
            grant_locked(wake);
        }
        for (auto& op : wake) op->complete();
    }

    // Hands the lock to the waiters at the front that can have it now; the access
    // is counted before they resume, so nobody can overtake them.
    void grant_locked(std::deque<std::unique_ptr<WaitOp>>& wake) {
        while (!queue_.empty()) {
            auto& front = queue_.front();
            if (front.write) {
                if (writer_ || readers_ > 0) return;
                writer_ = true;
                wake.push_back(std::move(front.op));
                queue_.pop_front();
                return;
            }
            if (writer_) return;
            ++readers_;
            wake.push_back(std::move(front.op));
            queue_.pop_front();
        }
    }

    std::mutex mu_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::deque<Waiter> queue_;
};

inline boost::asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
    co_await async_acquire(false, boost::asio::use_awaitable);
    co_return ReadGuard(this);
}

inline boost::asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
    co_await async_acquire(true, boost::asio::use_awaitable);
    co_return WriteGuard(this);
}

}  // namespace orvanta::utils
