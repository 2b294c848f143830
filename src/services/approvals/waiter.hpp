#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "utils/approvals.hpp"

namespace orvanta::services::approvals {

using utils::approvals::ApprovalStatus;

namespace detail {

// A suspended wait, type-erased so that the shared state can hold it.
struct WaitOp {
    virtual ~WaitOp() = default;
    // Completes on the waiter's own executor; never inline.
    virtual void complete(boost::system::error_code ec, ApprovalStatus status) = 0;
};

template <class Handler, class WorkExecutor>
struct WaitOpImpl final : WaitOp {
    WaitOpImpl(Handler h, WorkExecutor w) : handler(std::move(h)), work(std::move(w)) {}
    void complete(boost::system::error_code ec, ApprovalStatus status) override {
        auto w = std::move(work);
        boost::asio::post(w, [h = std::move(handler), ec, status = std::move(status)]() mutable {
            boost::asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(ec, std::move(status));
        });
    }
    Handler handler;
    WorkExecutor work;  // keeps the waiter's event loop running while it waits
};

struct WaiterShared {
    std::mutex mu;
    std::optional<ApprovalStatus> value;
    std::size_t waiter_copies = 0;
    std::uint64_t next_wait_id = 1;
    std::vector<std::pair<std::uint64_t, std::unique_ptr<WaitOp>>> waiting;

    /// Sets the value once (later calls change nothing) and wakes every wait.
    void resolve(ApprovalStatus status);
};

}  // namespace detail

/// The receiving end of an approval's one-shot answer. Copies share it: every copy
/// resolves to the same status, the one sent, or "timed_out" when the sending end
/// goes away without sending. Thread-safe.
class ApprovalWaiter {
public:
    ApprovalWaiter(const ApprovalWaiter& other);
    ApprovalWaiter& operator=(const ApprovalWaiter& other);
    ApprovalWaiter(ApprovalWaiter&& other) noexcept : shared_(std::move(other.shared_)) {}
    ApprovalWaiter& operator=(ApprovalWaiter&& other) noexcept;
    ~ApprovalWaiter();

    /// Waits for the status. Supports per-operation cancellation (the wait then fails
    /// with operation_aborted and the status stays available to later waits).
    boost::asio::awaitable<ApprovalStatus> wait() const { return wait_on(*this); }

    /// The status when it is already known.
    std::optional<ApprovalStatus> try_get() const;

    template <class Token>
    auto async_wait(Token&& token) const {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, ApprovalStatus)>(
            [shared = shared_](auto handler) {
                using H = std::decay_t<decltype(handler)>;
                auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                                boost::asio::execution::outstanding_work.tracked);
                std::unique_lock lock(shared->mu);
                if (shared->value) {
                    ApprovalStatus v = *shared->value;
                    lock.unlock();
                    detail::WaitOpImpl<H, decltype(work)>(std::move(handler), std::move(work)).complete({}, v);
                    return;
                }
                const std::uint64_t id = shared->next_wait_id++;
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected()) {
                    slot.template emplace<CancelWait>(std::weak_ptr<detail::WaiterShared>(shared), id);
                }
                shared->waiting.emplace_back(
                    id, std::make_unique<detail::WaitOpImpl<H, decltype(work)>>(std::move(handler), std::move(work)));
            },
            token);
    }

private:
    friend class ApprovalSender;
    friend std::pair<class ApprovalSender, ApprovalWaiter> make_approval_channel();
    explicit ApprovalWaiter(std::shared_ptr<detail::WaiterShared> shared);
    // The coroutine holds its own copy, so the caller's waiter may go away meanwhile.
    static boost::asio::awaitable<ApprovalStatus> wait_on(ApprovalWaiter self) {
        co_return co_await self.async_wait(boost::asio::use_awaitable);
    }
    void release();

    struct CancelWait {
        std::weak_ptr<detail::WaiterShared> shared;
        std::uint64_t id;
        CancelWait(std::weak_ptr<detail::WaiterShared> s, std::uint64_t i) : shared(std::move(s)), id(i) {}
        void operator()(boost::asio::cancellation_type_t type);
    };

    std::shared_ptr<detail::WaiterShared> shared_;
};

/// The sending end: one send at most. Dropping it unsent resolves the waiters with
/// "timed_out". Move-only.
class ApprovalSender {
public:
    ApprovalSender(ApprovalSender&& other) noexcept : shared_(std::move(other.shared_)) {}
    ApprovalSender& operator=(ApprovalSender&& other) noexcept;
    ApprovalSender(const ApprovalSender&) = delete;
    ApprovalSender& operator=(const ApprovalSender&) = delete;
    ~ApprovalSender();

    /// Resolves every waiter with `status` and gives up the sending end; false when no
    /// waiter copy is left to receive it (the status is then dropped).
    bool send(ApprovalStatus status);

private:
    friend std::pair<ApprovalSender, ApprovalWaiter> make_approval_channel();
    explicit ApprovalSender(std::shared_ptr<detail::WaiterShared> shared) : shared_(std::move(shared)) {}
    void release();

    std::shared_ptr<detail::WaiterShared> shared_;
};

/// A new one-shot channel of one approval's answer.
std::pair<ApprovalSender, ApprovalWaiter> make_approval_channel();

}  // namespace orvanta::services::approvals
