#include "services/approvals/waiter.hpp"

namespace orvanta::services::approvals {

namespace detail {

void WaiterShared::resolve(ApprovalStatus status) {
    std::vector<std::pair<std::uint64_t, std::unique_ptr<WaitOp>>> wake;
    {
        std::lock_guard lock(mu);
        if (value) return;
        value = status;
        wake.swap(waiting);
    }
    for (auto& [id, op] : wake) op->complete({}, status);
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

std::optional<ApprovalStatus> ApprovalWaiter::try_get() const {
    std::lock_guard lock(shared_->mu);
    return shared_->value;
}

void ApprovalWaiter::CancelWait::operator()(boost::asio::cancellation_type_t type) {
    if ((type & (boost::asio::cancellation_type::terminal | boost::asio::cancellation_type::partial |
                 boost::asio::cancellation_type::total)) == boost::asio::cancellation_type::none) {
        return;
    }
    auto s = shared.lock();
    if (!s) return;
    std::unique_ptr<detail::WaitOp> op;
    {
        std::lock_guard lock(s->mu);
        for (auto it = s->waiting.begin(); it != s->waiting.end(); ++it) {
            if (it->first == id) {
                op = std::move(it->second);
                s->waiting.erase(it);
                break;
            }
        }
    }
    if (op) op->complete(boost::asio::error::operation_aborted, ApprovalStatus::timed_out());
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
    auto shared = std::move(shared_);
    shared->resolve(ApprovalStatus::timed_out());
}

bool ApprovalSender::send(ApprovalStatus status) {
    if (!shared_) return false;
    auto shared = std::move(shared_);
    bool receivers = false;
    {
        std::lock_guard lock(shared->mu);
        receivers = shared->waiter_copies > 0;
    }
    shared->resolve(std::move(status));
    return receivers;
}

std::pair<ApprovalSender, ApprovalWaiter> make_approval_channel() {
    auto shared = std::make_shared<detail::WaiterShared>();
    ApprovalWaiter waiter(shared);
    return {ApprovalSender(std::move(shared)), std::move(waiter)};
}

}  // namespace orvanta::services::approvals
