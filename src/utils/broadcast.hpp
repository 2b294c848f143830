#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "utils/async_wait.hpp"

namespace orvanta::utils::broadcast {

/// A value type whose copies share one counted payload, reachable through a plain
/// pointer (`SharedHandle`). The channel keeps such a value as its handle: the sender
/// counts one reference per receiver at once (on a payload it has just written, so the
/// count is in its own cache), and a receiver takes its reference without touching the
/// payload. `into_handle` turns a value into the one reference it owned,
/// `adopt_handle` makes a value that owns one reference of a handle, `add_handle_refs`
/// counts more and `drop_handle_refs` gives them back.
template <class T>
concept CountedShare = requires(T&& v, typename T::SharedHandle h, std::uint32_t n) {
    requires std::is_pointer_v<typename T::SharedHandle>;
    { T::into_handle(std::move(v)) } -> std::same_as<typename T::SharedHandle>;
    { T::adopt_handle(h) } -> std::same_as<T>;
    T::add_handle_refs(h, n);
    T::drop_handle_refs(h, n);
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

// Senders and subscriptions take this lock, readers never: it is held for a handful of
// stores, so a thread that finds it taken spins briefly before it sleeps.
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

// A value of any other type is kept in a counted box of its own; a receiver copies it
// out, or moves it when it holds the box's last reference.
template <class T>
struct Box {
    std::atomic<std::uint32_t> refs;
    T value;
};

template <class T>
struct Shares {
    using Handle = Box<T>*;
    static Handle make(T&& v, std::uint32_t refs) { return new Box<T>{{refs}, std::move(v)}; }
    static void drop(Handle h, std::uint32_t n) {
        if (h->refs.fetch_sub(n, std::memory_order_acq_rel) == n) delete h;
    }
    // Turns one reference the caller holds into a value.
    static T take(Handle h) {
        if (h->refs.load(std::memory_order_acquire) == 1) {
            // No one else holds the box, and no one can take a reference any more (every
            // one is counted ahead): the value may move out.
            T out(std::move(h->value));
            delete h;
            return out;
        }
        T out(h->value);
        drop(h, 1);
        return out;
    }
};

template <CountedShare T>
struct Shares<T> {
    using Handle = typename T::SharedHandle;
    static Handle make(T&& v, std::uint32_t refs) {
        Handle h = T::into_handle(std::move(v));
        if (refs > 1) T::add_handle_refs(h, refs - 1);
        return h;
    }
    static void drop(Handle h, std::uint32_t n) { T::drop_handle_refs(h, n); }
    static T take(Handle h) { return T::adopt_handle(h); }
};

// A slot's state is one word, so that a receiver checks the position and takes its
// reference in one compare-and-swap: the position it holds (its low bits suffice, since
// a reader only looks at positions within one capacity of the tail) and how many
// receivers have yet to take the message. The handle holds that many references.
inline constexpr unsigned kRemBits = 24;
inline constexpr std::uint64_t kRemMask = (std::uint64_t{1} << kRemBits) - 1;
/// The most receivers one channel can have.
inline constexpr std::size_t kMaxReceivers = kRemMask;

inline constexpr std::uint64_t slot_state(std::uint64_t pos, std::uint64_t rem) { return (pos << kRemBits) | rem; }
inline constexpr std::uint64_t state_rem(std::uint64_t state) { return state & kRemMask; }
inline constexpr bool state_holds(std::uint64_t state, std::uint64_t pos) {
    return (state >> kRemBits) == ((pos << kRemBits) >> kRemBits);
}

template <class Handle>
struct Slot {
    std::atomic<std::uint64_t> state{0};
    std::atomic<Handle> handle{nullptr};
};

template <class T>
struct Shared {
    using Handle = typename Shares<T>::Handle;

    explicit Shared(std::size_t requested) : capacity(round_up_pow2(requested < 1 ? 1 : requested)) {}
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared() {
        for (std::size_t i = 0; i < slot_count; ++i) {
            const std::uint64_t rem = state_rem(slots[i].state.load(std::memory_order_relaxed));
            if (rem != 0) Shares<T>::drop(slots[i].handle.load(std::memory_order_relaxed), static_cast<std::uint32_t>(rem));
        }
    }

    const std::size_t capacity;

    // The sending side: every field here is written under `send_mu` only.
    ChannelMutex send_mu;
    std::unique_ptr<Slot<Handle>[]> slots;  // allocated on the first message that has a reader
    std::size_t slot_count = 0;
    std::uint64_t tail = 0;  // position of the next message
    std::size_t receivers = 0;
    bool closed = false;

    // What readers look at, each on a line of its own: the tail as published after its
    // slot (a slot below it is readable), and the closing.
    alignas(64) std::atomic<std::uint64_t> published_tail{0};
    alignas(64) std::atomic<bool> published_closed{false};
    // Suspended receives, guarded by `mu`; `waiters` tells a sender whether to look.
    std::atomic<std::size_t> waiters{0};
    std::mutex mu;
    async_wait::WaitList<boost::system::error_code> waiting;

    Slot<Handle>& slot(std::uint64_t pos) { return slots[pos & (capacity - 1)]; }

    // Takes every suspended receive for completion outside any lock.
    void take_waiting(std::vector<std::unique_ptr<WaitOp>>& out) {
        std::lock_guard lock(mu);
        auto taken = waiting.take_all();
        waiters.store(0, std::memory_order_relaxed);
        for (auto& op : taken) out.push_back(std::move(op));
    }

    // Takes one of the references slot `pos` holds for receivers that have yet to read
    // it; none when the slot holds another position by now.
    std::optional<Handle> claim(std::uint64_t pos) {
        auto& s = slot(pos);
        std::uint64_t st = s.state.load(std::memory_order_acquire);
        for (;;) {
            if (!state_holds(st, pos) || state_rem(st) == 0) return std::nullopt;
            // Read before the claim: once claimed, the slot may be written again at once.
            // A sender replaces the handle only after it changed the state, so a claim
            // that succeeds read the handle of `pos`.
            Handle h = s.handle.load(std::memory_order_relaxed);
            if (s.state.compare_exchange_weak(st, st - 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
                return h;
            }
        }
    }
};

}  // namespace detail

template <class T>
class Sender;

/// One subscription to a broadcast channel. Use from one task at a time.
///
/// Receiving never takes the channel's lock: a receive that finds the channel ahead
/// takes every message available (up to kMaxBatch), each with one compare-and-swap on
/// its slot, and hands them out one by one from its own buffer.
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
        if (batch_pos_ < batch_.size()) return take_from_batch();
        std::uint64_t skipped = 0;
        switch (fill(skipped)) {
            case Fill::Filled: return take_from_batch();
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

    /// Watches the channel for a few microseconds, until `try_recv` would not give
    /// Empty; false when it still would. A reader that keeps up with a busy producer
    /// thus takes the next message instead of sleeping and being woken for it, which
    /// costs both sides far more than the wait.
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
    /// and how long it waits for them: a reader that takes one message at a time
    /// contends with the producer for the slots it is writing.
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
                // Counted before the channel is looked at again, and a sender publishes
                // before it looks at the count (both sequentially consistent): either this
                // look sees the message, or the sender sees the wait and completes it.
                s.waiters.fetch_add(1, std::memory_order_seq_cst);
                if (batch_pos_ < batch_.size() || next_ < s.published_tail.load(std::memory_order_seq_cst) ||
                    s.published_closed.load(std::memory_order_seq_cst)) {
                    s.waiters.fetch_sub(1, std::memory_order_relaxed);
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
    using Shares = detail::Shares<T>;
    Receiver(std::shared_ptr<detail::Shared<T>> s, std::uint64_t next) : shared_(std::move(s)), next_(next) {}

    enum class Fill { Filled, Lagged, Closed, Empty };

    TryRecvResult<T> take_from_batch() {
        TryRecvResult<T> r(std::in_place_index<0>, std::move(batch_[batch_pos_++]));
        if (batch_pos_ == batch_.size()) {
            batch_.clear();
            batch_pos_ = 0;
        }
        return r;
    }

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

    // Called with the whole batch handed out. Messages already in the batch were taken
    // before any lag, so they are never counted as skipped.
    Fill fill(std::uint64_t& skipped) {
        auto& s = *shared_;
        std::uint64_t tail = s.published_tail.load(std::memory_order_acquire);
        if (next_ >= tail) {
            if (!s.published_closed.load(std::memory_order_acquire)) return Fill::Empty;
            // Closing is published after the last message: look at the tail once more.
            tail = s.published_tail.load(std::memory_order_acquire);
            if (next_ >= tail) return Fill::Closed;
        }
        if (tail - next_ > s.capacity) return lagged(tail, skipped);
        batch_.clear();
        batch_pos_ = 0;
        const std::uint64_t end = tail - next_ > kMaxBatch ? next_ + kMaxBatch : tail;
        for (; next_ < end; ++next_) {
            auto h = s.claim(next_);
            // Written again since the tail was read: the sender lapped this receiver.
            if (!h) break;
            batch_.push_back(Shares::take(*h));
        }
        if (!batch_.empty()) return Fill::Filled;
        return lagged(s.published_tail.load(std::memory_order_acquire), skipped);
    }

    // Moves on to the oldest message the channel holds. A slot being written for a later
    // position may not be published yet: it counts as skipped all the same.
    Fill lagged(std::uint64_t tail, std::uint64_t& skipped) {
        const auto& s = *shared_;
        std::uint64_t oldest = tail > s.capacity ? tail - s.capacity : 0;
        if (oldest <= next_) oldest = next_ + 1;
        skipped = oldest - next_;
        next_ = oldest;
        return Fill::Lagged;
    }

    void release() {
        batch_.clear();
        batch_pos_ = 0;
        if (!shared_) return;
        const std::shared_ptr<detail::Shared<T>> keep = std::move(shared_);
        auto& s = *keep;
        std::lock_guard lock(s.send_mu);
        --s.receivers;
        // Give up this receiver's claim on unread messages so their memory goes early.
        // No sender writes meanwhile; other receivers may be claiming the same slots.
        if (s.slot_count != 0) {
            std::uint64_t from = next_;
            if (s.tail > s.capacity && from < s.tail - s.capacity) from = s.tail - s.capacity;
            for (std::uint64_t p = from; p < s.tail; ++p) {
                if (auto h = s.claim(p)) Shares::drop(*h, 1);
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
            std::lock_guard lock(shared_->send_mu);
            shared_->closed = true;
            shared_->published_closed.store(true, std::memory_order_seq_cst);
        }
        shared_->take_waiting(wake);
        for (auto& op : wake) op->complete({});
    }

    /// Sends to every current receiver; returns how many there were. With none the
    /// value is dropped and 0 is returned.
    std::size_t send(T value) {
        std::vector<std::unique_ptr<detail::WaitOp>> wake;
        std::size_t n = 0;
        {
            std::lock_guard lock(shared_->send_mu);
            n = send_locked(std::move(value), wake);
        }
        for (auto& op : wake) op->complete({});
        return n;
    }

    /// Sends a copy of `value` only when there is a receiver (no copy is made otherwise);
    /// the caller completes the woken receives outside any lock it holds.
    std::size_t send_copy_deferred(const T& value, std::vector<std::unique_ptr<detail::WaitOp>>& wake) {
        std::lock_guard lock(shared_->send_mu);
        if (shared_->receivers == 0) return 0;
        return send_locked(T(value), wake);
    }

    /// A new receiver that sees only messages sent after this call. Throws
    /// std::length_error past kMaxReceivers.
    Receiver<T> subscribe() {
        std::lock_guard lock(shared_->send_mu);
        if (shared_->receivers >= detail::kMaxReceivers) throw std::length_error("too many receivers of one channel");
        ++shared_->receivers;
        return Receiver<T>(shared_, shared_->tail);
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(shared_->send_mu);
        return shared_->receivers;
    }

    std::size_t capacity() const { return shared_->capacity; }

private:
    // Caller holds `send_mu`.
    std::size_t send_locked(T&& value, std::vector<std::unique_ptr<detail::WaitOp>>& wake) {
        auto& s = *shared_;
        if (s.receivers == 0) return 0;
        if (s.slot_count == 0) {
            s.slots = std::make_unique<detail::Slot<typename detail::Shared<T>::Handle>[]>(s.capacity);
            s.slot_count = s.capacity;
        }
        const auto h = detail::Shares<T>::make(std::move(value), static_cast<std::uint32_t>(s.receivers));
        auto& slot = s.slot(s.tail);
        // The new position goes in first, with no one to take it yet: a receiver still on
        // the old position fails its claim from here on, so the old handle may go.
        const std::uint64_t old = slot.state.exchange(detail::slot_state(s.tail, 0), std::memory_order_acq_rel);
        if (const std::uint64_t rem = detail::state_rem(old); rem != 0) {
            detail::Shares<T>::drop(slot.handle.load(std::memory_order_relaxed), static_cast<std::uint32_t>(rem));
        }
        slot.handle.store(h, std::memory_order_relaxed);
        slot.state.store(detail::slot_state(s.tail, s.receivers), std::memory_order_release);
        ++s.tail;
        // Published before the waits are looked at; see Receiver::async_wait.
        s.published_tail.store(s.tail, std::memory_order_seq_cst);
        if (s.waiters.load(std::memory_order_seq_cst) != 0) s.take_waiting(wake);
        return s.receivers;
    }

    std::shared_ptr<detail::Shared<T>> shared_;
};

}  // namespace orvanta::utils::broadcast
