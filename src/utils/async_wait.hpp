#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

/// The pieces every waiting primitive here is built of (channels, one-shot answers,
/// locks): a suspended completion handler kept in shared state, the list that holds
/// such waits, and the cancellation handler that takes one back out.
namespace orvanta::utils::async_wait {

/// A suspended wait, type-erased so that shared state can hold it.
template <class... Args>
struct WaitOp {
    virtual ~WaitOp() = default;
    /// Completes the wait on the waiter's own executor; never runs it inline, so the
    /// caller may hold its own lock while it calls this.
    virtual void complete(Args... args) = 0;
};

/// Runs `handler(args...)` on its associated executor through `work` (which keeps that
/// executor's event loop running until then). Its cancellation slot is cleared first:
/// once completed, a wait can no longer be cancelled.
template <class Handler, class WorkExecutor, class... Args>
void post_completion(Handler handler, WorkExecutor work, Args... args) {
    boost::asio::post(work, [h = std::move(handler), ... args = std::move(args)]() mutable {
        boost::asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(std::move(args)...);
    });
}

/// The executor of `handler`, with outstanding work counted while a wait holds it.
template <class Handler>
auto tracked_executor(const Handler& handler) {
    return boost::asio::prefer(boost::asio::get_associated_executor(handler),
                               boost::asio::execution::outstanding_work.tracked);
}

template <class Handler, class WorkExecutor, class... Args>
struct WaitOpImpl final : WaitOp<Args...> {
    WaitOpImpl(Handler h, WorkExecutor w) : handler(std::move(h)), work(std::move(w)) {}
    void complete(Args... args) override {
        post_completion(std::move(handler), std::move(work), std::move(args)...);
    }
    Handler handler;
    WorkExecutor work;  // keeps the waiter's event loop running while it waits
};

/// A suspended wait for `handler`, completed later with `Args...`.
template <class... Args, class Handler>
std::unique_ptr<WaitOp<Args...>> make_wait_op(Handler handler) {
    auto work = tracked_executor(handler);
    return std::make_unique<WaitOpImpl<Handler, decltype(work), Args...>>(std::move(handler), std::move(work));
}

/// Completes `handler` with `args...` at once (still on its own executor, never inline).
template <class Handler, class... Args>
void complete_now(Handler handler, Args... args) {
    auto work = tracked_executor(handler);
    post_completion(std::move(handler), std::move(work), std::move(args)...);
}

/// The waits suspended on one shared state, each under an id that its cancellation
/// handler names. Not thread-safe: the owner's lock guards it.
template <class... Args>
class WaitList {
public:
    using Op = std::unique_ptr<WaitOp<Args...>>;

    /// The id for the next wait; taken before the handler is moved in, so that its
    /// cancellation slot can name it.
    std::uint64_t new_id() { return next_id_++; }

    void add(std::uint64_t id, Op op) { waiting_.emplace_back(id, std::move(op)); }

    /// The wait under `id`, taken out of the list; null when it has completed already.
    Op remove(std::uint64_t id) {
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
            if (it->first == id) {
                Op op = std::move(it->second);
                waiting_.erase(it);
                return op;
            }
        }
        return nullptr;
    }

    /// Every wait, taken out of the list for completion outside the owner's lock.
    std::vector<Op> take_all() {
        std::vector<Op> out;
        out.reserve(waiting_.size());
        for (auto& [id, op] : waiting_) out.push_back(std::move(op));
        waiting_.clear();
        return out;
    }

    bool empty() const { return waiting_.empty(); }

private:
    std::uint64_t next_id_ = 1;
    std::vector<std::pair<std::uint64_t, Op>> waiting_;
};

/// True for the cancellation types that end a wait (terminal, partial or total).
inline bool ends_wait(boost::asio::cancellation_type_t type) {
    return (type & (boost::asio::cancellation_type::terminal | boost::asio::cancellation_type::partial |
                    boost::asio::cancellation_type::total)) != boost::asio::cancellation_type::none;
}

/// The cancellation handler of a wait kept in `State::waiting` (a
/// `WaitList<error_code, Values...>` guarded by `State::mu`): takes the wait out and
/// completes it with operation_aborted and `aborted_values`. The state may be gone by
/// then, and the wait may have completed already; both leave nothing to do.
template <class State, class... Values>
struct CancelWait {
    std::weak_ptr<State> state;
    std::uint64_t id;
    std::tuple<Values...> aborted_values;

    CancelWait(std::weak_ptr<State> s, std::uint64_t i, Values... values)
        : state(std::move(s)), id(i), aborted_values(std::move(values)...) {}

    void operator()(boost::asio::cancellation_type_t type) {
        if (!ends_wait(type)) return;
        auto s = state.lock();
        if (!s) return;
        std::unique_ptr<WaitOp<boost::system::error_code, Values...>> op;
        {
            std::lock_guard lock(s->mu);
            op = s->waiting.remove(id);
        }
        if (!op) return;
        std::apply(
            [&](Values&... values) {
                op->complete(boost::asio::error::operation_aborted, std::move(values)...);
            },
            aborted_values);
    }
};

/// Suspends `handler` in `state->waiting` and connects its cancellation slot, if it
/// has one, to a `CancelWait` that ends it with `aborted_values`. The caller holds
/// `state->mu`.
template <class State, class Handler, class... Values>
void add_cancellable_wait(const std::shared_ptr<State>& state, Handler handler, Values... aborted_values) {
    const std::uint64_t id = state->waiting.new_id();
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
        slot.template emplace<CancelWait<State, Values...>>(std::weak_ptr<State>(state), id,
                                                            std::move(aborted_values)...);
    }
    state->waiting.add(id, make_wait_op<boost::system::error_code, Values...>(std::move(handler)));
}

}  // namespace orvanta::utils::async_wait
