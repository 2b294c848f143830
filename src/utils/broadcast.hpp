#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "utils/async_wait.hpp"

namespace orvanta::utils::broadcast {

/// A value type whose copies share one counted payload may let the channel hand out
/// references it counted ahead: the sender adds one reference per receiver at once
/// (on a payload it has just written, so the count is in its own cache), and a
/// receiver takes its reference without touching the payload. `adopt_shared` makes a
/// value that owns one such reference; `add_shared(n)` counts `n` more and
/// `drop_shared(n)` gives `n` back.
template <class T>
concept CountedShare = requires(const T& v, std::uint32_t n) {
    { T::adopt_shared(v) } -> std::same_as<T>;
    v.add_shared(n);
    v.drop_shared(n);
};

/// The receiver fell behind: `skipped` messages were overwritten before it read them.
/// The next receive yields the oldest message the channel still holds.
struct Lagged {
    std::uint64_t skipped = 0;
    bool operator==(const Lagged&) const = default;
};

/// The sending end is gone and every held message has been read.
struct Closed {
    bool operator==(const Closed&) const = default;
};

/// Nothing to read right now (only from `try_recv`).
struct Empty {
    bool operator==(const Empty&) const = default;
};

template <class T>
using RecvResult = std::variant<T, Lagged, Closed>;
template <class T>
using TryRecvResult = std::variant<T, Lagged, Closed, Empty>;

namespace detail {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The channel's lock is held for a handful of copies at a time by the producer and by
// every reader; a thread that finds it taken spins briefly before it sleeps, since a
// sleep and the wake-up it needs cost far more than the wait.
class ChannelMutex {
public:
    void lock() {
        for (int i = 0; i < 64; ++i) {
            if (mu_.try_lock()) return;
            cpu_relax();
        }
        mu_.lock();
    }
    bool try_lock() { return mu_.try_lock(); }
    void unlock() { mu_.unlock(); }

private:
    std::mutex mu_;
};

inline std::size_t round_up_pow2(std::size_t n) {
    std::size_t c = 1;
    while (c < n) c <<= 1;
    return c;
}

// A suspended receive; completed with no error when there is news, or when cancelled.
using WaitOp = async_wait::WaitOp<boost::system::error_code>;

// For a CountedShare type the slot's value holds `rem` references: its own and one
// counted ahead for every other receiver that has yet to read it.
template <class T>
struct Slot {
    std::uint64_t pos = UINT64_MAX;
    std::size_t rem = 0;  // receivers that have yet to read this slot
    std::optional<T> value;

    // One receiver is done with the slot without reading it.
    void give_up_one() {
        if (rem == 0) return;
        if (--rem == 0) {
            value.reset();
        } else if constexpr (CountedShare<T>) {
            value->drop_shared(1);
        }
    }

    // Drops every reference the slot still holds (before it is written again).
    void clear() {
        if constexpr (CountedShare<T>) {
            if (value && rem > 1) value->drop_shared(static_cast<std::uint32_t>(rem - 1));
        }
        value.reset();
        rem = 0;
    }
};

template <class T>
struct Shared {
    explicit Shared(std::size_t requested) : capacity(round_up_pow2(requested < 1 ? 1 : requested)) {}
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared() {
        for (auto& slot : slots) slot.clear();
    }

    const std::size_t capacity;
    ChannelMutex mu;
    std::vector<Slot<T>> slots;  // allocated on the first message that has a reader
    std::uint64_t tail = 0;      // position of the next message
    // `tail` and `closed` as last published under `mu`, for readers that look without
    // it; on a line of their own, so that watching readers do not slow the lock.
    alignas(64) std::atomic<std::uint64_t> published_tail{0};
    std::atomic<bool> published_closed{false};
    std::size_t receivers = 0;
    bool closed = false;
    async_wait::WaitList<boost::system::error_code> waiting;

    Slot<T>& slot(std::uint64_t pos) { return slots[pos & (capacity - 1)]; }

    // Caller holds `mu`. Takes every suspended receive for completion outside the lock.
    std::vector<std::unique_ptr<WaitOp>> take_waiting() { return waiting.take_all(); }
};

}  // namespace detail

template <class T>
class Sender;

/// One subscription to a broadcast channel. Use from one task at a time.
///
/// A receive that finds the channel ahead takes every message available (up to
/// kMaxBatch) under one lock and hands them out one by one from its own buffer, so a
/// reader that keeps up locks the channel once per batch rather than once per message.
template <class T>
class Receiver {
public:
    /// The most messages one receive moves out of the channel at once.
    static constexpr std::size_t kMaxBatch = 512;
    /// How long `wait_briefly` watches: about what putting a thread to sleep and waking
    /// it again costs.
    static constexpr std::chrono::microseconds kSpin{10};

    Receiver(Receiver&& o) noexcept
        : shared_(std::move(o.shared_)), next_(o.next_), batch_(std::move(o.batch_)), batch_pos_(o.batch_pos_) {
        o.batch_.clear();
        o.batch_pos_ = 0;
    }
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            shared_ = std::move(o.shared_);
            next_ = o.next_;
            batch_ = std::move(o.batch_);
            batch_pos_ = o.batch_pos_;
            o.batch_.clear();
            o.batch_pos_ = 0;
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    /// Takes the next message without waiting.
    TryRecvResult<T> try_recv() {
        if (batch_pos_ < batch_.size()) return TryRecvResult<T>(std::in_place_index<0>, std::move(batch_[batch_pos_++]));
        Fill fill;
        std::uint64_t skipped = 0;
        {
            std::lock_guard lock(shared_->mu);
            fill = fill_locked(skipped);
        }
        switch (fill) {
            case Fill::Filled: return TryRecvResult<T>(std::in_place_index<0>, std::move(batch_[batch_pos_++]));
            case Fill::Lagged: return Lagged{skipped};
            case Fill::Closed: return Closed{};
            case Fill::Empty: break;
        }
        return Empty{};
    }

    /// Waits for the next message. A receiver that fell behind by more than the
    /// channel's capacity gets Lagged once, then continues with the oldest held
    /// message. Cancellable (per-operation cancellation of the awaiting coroutine);
    /// the event loop that awaits must outlive the wait, as for any I/O object.
    boost::asio::awaitable<RecvResult<T>> recv() {
        for (;;) {
            auto r = try_recv();
            if (!std::holds_alternative<Empty>(r)) co_return to_recv(std::move(r));
            if (!wait_briefly()) co_await async_wait(boost::asio::use_awaitable);
        }
    }

    /// Watches the channel without its lock for a few microseconds, until `try_recv`
    /// would not give Empty; false when it still would. A reader that keeps up with a
    /// busy producer thus takes the next message instead of sleeping and being woken
    /// for it, which costs both sides far more than the wait.
    bool wait_briefly() {
        if (batch_pos_ < batch_.size()) return true;
        const auto& s = *shared_;
        const auto news = [&] {
            return s.published_tail.load(std::memory_order_acquire) > next_ ||
                   s.published_closed.load(std::memory_order_acquire);
        };
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            for (int i = 0; i < 32; ++i) {
                if (news()) return linger();
                detail::cpu_relax();
            }
            const auto now = std::chrono::steady_clock::now();
            if (now - start >= kSpin) return news();
            // Past the first stretch, give the processor up between looks: the producer
            // may be waiting for this very processor, and spinning would only hold it off.
            if (now - start >= kSpin / 4) std::this_thread::yield();
        }
    }

    /// How many messages a reader that has caught up lets gather before it takes them,
    /// and how long it waits for them: one lock taken per message by every reader would
    /// keep the producer waiting for the lock.
    static constexpr std::uint64_t kGather = 32;
    static constexpr std::chrono::microseconds kGatherWait{2};

    /// Completes (with no error) once `try_recv` would not give Empty; completes at once
    /// when it already would not. Cancellable like `recv`. Lets a reader take what is
    /// there with `try_recv` and wait only when nothing is.
    template <class Token>
    auto async_wait(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) {
                auto& s = *shared_;
                std::unique_lock lock(s.mu);
                // Rechecked under the lock, so that a message sent since the caller
                // found nothing is not missed.
                if (batch_pos_ < batch_.size() || next_ < s.tail || s.closed) {
                    lock.unlock();
                    async_wait::complete_now(std::move(handler), boost::system::error_code{});
                    return;
                }
                async_wait::add_cancellable_wait(shared_, std::move(handler));
            },
            token);
    }

private:
    friend class Sender<T>;
    Receiver(std::shared_ptr<detail::Shared<T>> s, std::uint64_t next) : shared_(std::move(s)), next_(next) {}

    enum class Fill { Filled, Lagged, Closed, Empty };

    // A message has come: give the next ones a moment to join it. Always true.
    bool linger() const {
        const auto& s = *shared_;
        const auto gathered = [&] {
            return s.published_tail.load(std::memory_order_acquire) - next_ >= kGather ||
                   s.published_closed.load(std::memory_order_acquire);
        };
        if (gathered()) return true;
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            for (int i = 0; i < 16; ++i) {
                if (gathered()) return true;
                detail::cpu_relax();
            }
            if (std::chrono::steady_clock::now() - start >= kGatherWait) return true;
        }
    }

    static RecvResult<T> to_recv(TryRecvResult<T>&& r) {
        if (auto* v = std::get_if<T>(&r)) return RecvResult<T>(std::in_place_index<0>, std::move(*v));
        if (auto* l = std::get_if<Lagged>(&r)) return *l;
        return Closed{};
    }

    // Caller holds the lock and has handed out the whole batch. Messages already in
    // the batch were taken before any lag, so they are never counted as skipped.
    Fill fill_locked(std::uint64_t& skipped) {
        auto& s = *shared_;
        if (next_ >= s.tail) return s.closed ? Fill::Closed : Fill::Empty;
        if (s.tail - next_ > s.capacity) {
            const std::uint64_t oldest = s.tail - s.capacity;
            skipped = oldest - next_;
            next_ = oldest;
            return Fill::Lagged;
        }
        batch_.clear();
        batch_pos_ = 0;
        const std::uint64_t end = s.tail - next_ > kMaxBatch ? next_ + kMaxBatch : s.tail;
        // Only the slots are touched here, never the messages: a copy of a counted
        // type takes a reference the sender counted ahead.
        for (; next_ < end; ++next_) {
            auto& slot = s.slot(next_);
            if (--slot.rem == 0) {
                batch_.push_back(std::move(*slot.value));
                slot.value.reset();
            } else if constexpr (CountedShare<T>) {
                batch_.push_back(T::adopt_shared(*slot.value));
            } else {
                batch_.push_back(*slot.value);
            }
        }
        return Fill::Filled;
    }

    void release() {
        batch_.clear();
        batch_pos_ = 0;
        if (!shared_) return;
        // The reference lives until the lock is released: it may be the channel's last.
        const std::shared_ptr<detail::Shared<T>> keep = std::move(shared_);
        auto& s = *keep;
        std::lock_guard lock(s.mu);
        --s.receivers;
        // Give up this receiver's claim on unread messages so their memory goes early.
        if (!s.slots.empty()) {
            std::uint64_t from = next_;
            if (s.tail > s.capacity && from < s.tail - s.capacity) from = s.tail - s.capacity;
            for (std::uint64_t p = from; p < s.tail; ++p) {
                auto& slot = s.slot(p);
                if (slot.pos == p) slot.give_up_one();
            }
        }
    }

    std::shared_ptr<detail::Shared<T>> shared_;
    std::uint64_t next_ = 0;  // channel position of the next message not yet in the batch
    std::vector<T> batch_;    // taken from the channel, handed out from batch_pos_ on
    std::size_t batch_pos_ = 0;
};

/// The sending end of a broadcast channel that keeps the last `capacity` messages
/// (rounded up to a power of two) for its receivers; the oldest are overwritten.
/// Thread-safe. Destroying it closes the channel.
template <class T>
class Sender {
public:
    explicit Sender(std::size_t capacity) : shared_(std::make_shared<detail::Shared<T>>(capacity)) {}
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() {
        std::vector<std::unique_ptr<detail::WaitOp>> wake;
        {
            std::lock_guard lock(shared_->mu);
            shared_->closed = true;
            shared_->published_closed.store(true, std::memory_order_release);
            wake = shared_->take_waiting();
        }
        for (auto& op : wake) op->complete({});
    }

    /// Sends to every current receiver; returns how many there were. With none the
    /// value is dropped and 0 is returned.
    std::size_t send(T value) {
        std::vector<std::unique_ptr<detail::WaitOp>> wake;
        std::size_t n = 0;
        {
            std::lock_guard lock(shared_->mu);
            n = send_locked(std::move(value), wake);
        }
        for (auto& op : wake) op->complete({});
        return n;
    }

    /// Sends a copy of `value` only when there is a receiver (no copy is made otherwise);
    /// the caller completes the woken receives outside any lock it holds.
    std::size_t send_copy_deferred(const T& value, std::vector<std::unique_ptr<detail::WaitOp>>& wake) {
        std::lock_guard lock(shared_->mu);
        if (shared_->receivers == 0) return 0;
        return send_locked(T(value), wake);
    }

    /// A new receiver that sees only messages sent after this call.
    Receiver<T> subscribe() {
        std::lock_guard lock(shared_->mu);
        ++shared_->receivers;
        return Receiver<T>(shared_, shared_->tail);
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(shared_->mu);
        return shared_->receivers;
    }

    std::size_t capacity() const { return shared_->capacity; }

private:
    std::size_t send_locked(T&& value, std::vector<std::unique_ptr<detail::WaitOp>>& wake) {
        auto& s = *shared_;
        if (s.receivers == 0) return 0;
        if (s.slots.empty()) s.slots.resize(s.capacity);
        auto& slot = s.slot(s.tail);
        slot.clear();
        slot.pos = s.tail;
        slot.rem = s.receivers;
        if constexpr (CountedShare<T>) {
            if (s.receivers > 1) value.add_shared(static_cast<std::uint32_t>(s.receivers - 1));
        }
        slot.value = std::move(value);
        ++s.tail;
        s.published_tail.store(s.tail, std::memory_order_release);
        if (!s.waiting.empty()) {
            auto taken = s.take_waiting();
            for (auto& op : taken) wake.push_back(std::move(op));
        }
        return s.receivers;
    }

    std::shared_ptr<detail::Shared<T>> shared_;
};

}  // namespace orvanta::utils::broadcast
