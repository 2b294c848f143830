/*
 * Implements the one-shot channel that carries an approval's status from one sender to any number
 * of waiter copies. Both ends point to one shared state whose mutex guards the value, the
 * suspended waits and the count of waiter copies. The first resolve wins, whether it comes from a
 * send or from a sender dropped unsent.
 */
#include "services/approvals/waiter.hpp"

namespace orvanta::services::approvals {

namespace detail {

void WaiterShared::resolve(ApprovalStatus status) {
    std::vector<std::unique_ptr<WaitOp>> wake;
    {
        std::lock_guard lock(mu);
        if (value) return;
        value = status;
        wake = waiting.take_all();
    }
    // Runs after the lock is released, so a completion that uses this channel again cannot
    // deadlock on the mutex.
    for (auto& op : wake) op->complete({}, status);
}

}  // namespace detail

ApprovalWaiter::ApprovalWaiter(std::shared_ptr<detail::WaiterShared> shared) : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->mu);
    ++shared_->waiter_copies;
}

ApprovalWaiter::ApprovalWaiter(const ApprovalWaiter& other) : shared_(other.shared_) {
    if (!shared_) return;
    std::lock_guard lock(shared_->mu);
    ++shared_->waiter_copies;
}

ApprovalWaiter& ApprovalWaiter::operator=(const ApprovalWaiter& other) {
    if (this != &other) {
        // The copy adds one to the count and the move hands that one over, so the emptied
        // temporary subtracts nothing.
        ApprovalWaiter copy(other);
        *this = std::move(copy);
    }
    return *this;
}

ApprovalWaiter& ApprovalWaiter::operator=(ApprovalWaiter&& other) noexcept {
    if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

ApprovalWaiter::~ApprovalWaiter() { release(); }

void ApprovalWaiter::release() {
    if (!shared_) return;
    {
        std::lock_guard lock(shared_->mu);
        --shared_->waiter_copies;
    }
    shared_.reset();
}

// Must not be called on a moved-from waiter, whose pointer is null.
std::optional<ApprovalStatus> ApprovalWaiter::try_get() const {
    std::lock_guard lock(shared_->mu);
    return shared_->value;
}

ApprovalSender& ApprovalSender::operator=(ApprovalSender&& other) noexcept {
    if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

ApprovalSender::~ApprovalSender() { release(); }

void ApprovalSender::release() {
    if (!shared_) return;
    // Empties the sender first, so it can resolve only once.
    auto shared = std::move(shared_);
    shared->resolve(ApprovalStatus::timed_out());
}

bool ApprovalSender::send(ApprovalStatus status) {
    if (!shared_) return false;
    auto shared = std::move(shared_);
    bool receivers = false;
    {
        std::lock_guard lock(shared->mu);
        // Two live copies give true; once both are destroyed the count is 0 and the result false.
        receivers = shared->waiter_copies > 0;
    }
    shared->resolve(std::move(status));
    return receivers;
}

std::pair<ApprovalSender, ApprovalWaiter> make_approval_channel() {
    auto shared = std::make_shared<detail::WaiterShared>();
    // Built before the pointer is moved into the sender, since the waiter's constructor locks
    // through it.
    ApprovalWaiter waiter(shared);
    return {ApprovalSender(std::move(shared)), std::move(waiter)};
}

}  // namespace orvanta::services::approvals
