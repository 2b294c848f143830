#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace orvanta::executors {

/// An unbounded multi-producer queue with one asynchronous consumer. Producers never
/// wait; `pop` gives nothing once the queue is closed and drained. Closing keeps the
/// items already queued.
template <class T>
class AsyncQueue {
public:
    explicit AsyncQueue(const boost::asio::any_io_executor& ex) : bell_(ex, 1) {}

    /// Queues `value`; false (value dropped) after close.
    bool push(T value) {
        {
            std::lock_guard lock(mu_);
            if (closed_) return false;
            items_.push_back(std::move(value));
        }
        ring();
        return true;
    }

    void close() {
        {
            std::lock_guard lock(mu_);
            if (closed_) return;
            closed_ = true;
        }
        ring();
    }

    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }

    /// The next item, or nothing when closed and empty. One consumer at a time.
    boost::asio::awaitable<std::optional<T>> pop() {
        for (;;) {
            if (auto front = take_front()) co_return std::move(*front);
            // The bell holds at most one ring, so a push between the check and the wait is never missed.
            co_await bell_.async_receive(boost::asio::use_awaitable);
        }
    }

    /// The next item, waiting until `deadline` at most: nothing when the queue is closed
    /// and empty or the deadline passed first. One consumer at a time, on a strand: the
    /// wait and the deadline race, and an item queued meanwhile is never lost (the
    /// queue is looked at again after either).
    boost::asio::awaitable<std::optional<T>> pop_until(std::chrono::steady_clock::time_point deadline) {
        using namespace boost::asio::experimental::awaitable_operators;
        boost::asio::steady_timer timer(bell_.get_executor(), deadline);
        for (;;) {
            if (auto front = take_front()) co_return std::move(*front);
            if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
            auto ringing = bell_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
            auto timing = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            (void)co_await (std::move(ringing) || std::move(timing));
        }
    }

    /// An item when one is queued right now.
    std::optional<T> try_pop() {
        auto front = take_front();
        return front ? std::move(*front) : std::nullopt;
    }

private:
    /// What the consumer gets right now: an item, or an empty answer once the queue is
    /// closed and drained; nothing at all while it must wait for a push or the close.
    std::optional<std::optional<T>> take_front() {
        std::lock_guard lock(mu_);
        if (!items_.empty()) {
            std::optional<T> v(std::move(items_.front()));
            items_.pop_front();
            return v;
        }
        if (closed_) return std::optional<T>();
        return std::nullopt;
    }

    void ring() { bell_.try_send(boost::system::error_code{}); }

    mutable std::mutex mu_;
    std::deque<T> items_;
    bool closed_ = false;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> bell_;
};

/// The sending half of a one-shot channel. Dropping it without a value closes the channel.
template <class T>
class OneShotSender {
public:
    explicit OneShotSender(std::shared_ptr<AsyncQueue<T>> q) : q_(std::move(q)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& o) noexcept {
        if (this != &o) {
            release();
            q_ = std::move(o.q_);
        }
        return *this;
    }
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    ~OneShotSender() { release(); }

    /// Delivers the one value; false when a value was already sent or the receiver is gone.
    bool send(T value) {
        if (!q_) return false;
        auto q = std::move(q_);
        const bool ok = q->push(std::move(value));
        q->close();
        return ok;
    }

private:
    void release() {
        if (q_) q_->close();
        q_.reset();
    }
    std::shared_ptr<AsyncQueue<T>> q_;
};

/// The receiving half of a one-shot channel.
template <class T>
class OneShotReceiver {
public:
    explicit OneShotReceiver(std::shared_ptr<AsyncQueue<T>> q) : q_(std::move(q)) {}

    /// The value, or nothing when the sender was dropped without one.
    boost::asio::awaitable<std::optional<T>> receive() { co_return co_await q_->pop(); }
    std::optional<T> try_receive() { return q_->try_pop(); }

private:
    std::shared_ptr<AsyncQueue<T>> q_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot(const boost::asio::any_io_executor& ex) {
    auto q = std::make_shared<AsyncQueue<T>>(ex);
    return {OneShotSender<T>(q), OneShotReceiver<T>(q)};
}

}  // namespace orvanta::executors
