/*
 * Classifies a failed database write and computes the pause before the next try. The caller builds
 * a WriteFailure while handling the exception and passes it to WriteRetryPauses, whose counter and
 * start time describe one spell of failures until reset().
 */
#include "db/write_retry.hpp"

#include <algorithm>

#include "db/error.hpp"

namespace orvanta::db {

WriteFailure WriteFailure::current() {
    WriteFailure failure;
    try {
        // Rethrows the exception in flight to sort it by type; called with none being handled,
        // this terminates the program.
        throw;
    } catch (const SqliteError& e) {
        failure.text = e.what();
        failure.full = e.is_full();
        failure.busy = e.is_busy();
        failure.refused = e.is_constraint_violation() && !e.is_foreign_key_violation();
    } catch (const PoolTimedOut& e) {
        // Every connection was taken for the pool's whole wait: they come back.
        failure.text = e.what();
        failure.busy = true;
    } catch (const std::exception& e) {
        failure.text = e.what();
    }
    return failure;
}

// With the default policy the pauses run 100, 200, 400, 800, 1600 and then 2000 ms.
std::chrono::milliseconds WriteRetryPauses::after_failure() {
    if (failures_++ == 0) {
        since_ = std::chrono::steady_clock::now();
        pause_ = policy_.first_pause;
    } else {
        // After a busy spell's pauses of nothing, a full disk starts from the first pause.
        pause_ = std::max(std::min(pause_ * 2, policy_.longest_pause), policy_.first_pause);
    }
    return pause_;
}

std::chrono::milliseconds WriteRetryPauses::after_failure(const WriteFailure& failure,
                                                         std::chrono::steady_clock::duration took) {
    if (!failure.busy || failure.full) return after_failure();
    if (failures_++ == 0) since_ = std::chrono::steady_clock::now();
    // A busy try that took 30 ms leaves 70 ms of a 100 ms first pause; one that took 5 s leaves
    // none.
    const auto left = policy_.first_pause - std::chrono::duration_cast<std::chrono::milliseconds>(took);
    pause_ = std::max(left, std::chrono::milliseconds(0));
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
