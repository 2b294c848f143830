#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "utils/approvals.hpp"
#include "utils/async_wait.hpp"

namespace orvanta::services::approvals {

using utils::approvals::ApprovalStatus;

namespace detail {

// A suspended wait for the status.
using WaitOp = utils::async_wait::WaitOp<boost::system::error_code, ApprovalStatus>;

struct WaiterShared {
    std::mutex mu;
    std::optional<ApprovalStatus> value;
    std::size_t waiter_copies = 0;
    utils::async_wait::WaitList<boost::system::error_code, ApprovalStatus> waiting;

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
                std::unique_lock lock(shared->mu);
                if (shared->value) {
                    ApprovalStatus v = *shared->value;
                    lock.unlock();
                    utils::async_wait::complete_now(std::move(handler), boost::system::error_code{}, std::move(v));
                    return;
                }
                // A cancelled wait leaves the status to later waits; what it completes
                // with besides operation_aborted is never read.
                utils::async_wait::add_cancellable_wait(shared, std::move(handler), ApprovalStatus::timed_out());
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
