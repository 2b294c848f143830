#include "db/write_retry.hpp"

#include <algorithm>

#include "db/error.hpp"

namespace orvanta::db {

WriteFailure WriteFailure::current() {
    WriteFailure failure;
    try {
        throw;
    } catch (const SqliteError& e) {
        failure.text = e.what();
        failure.full = e.is_full();
        failure.busy = e.is_busy();
    } catch (const PoolTimedOut& e) {
        // Every connection was taken for the pool's whole wait: they come back.
        failure.text = e.what();
        failure.busy = true;
    } catch (const std::exception& e) {
        failure.text = e.what();
    }
    return failure;
}

std::chrono::milliseconds WriteRetryPauses::after_failure() {
    if (failures_++ == 0) {
        since_ = std::chrono::steady_clock::now();
        pause_ = policy_.first_pause;
    } else {
        pause_ = std::min(pause_ * 2, policy_.longest_pause);
    }
    return pause_;
}

bool WriteRetryPauses::exhausted() const {
    return failures_ > 0 && std::chrono::steady_clock::now() - since_ >= policy_.limit;
}

void WriteRetryPauses::reset() {
    failures_ = 0;
    pause_ = std::chrono::milliseconds(0);
}

}  // namespace orvanta::db
