#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvanta::db {

/// The one policy for a write the database cannot take for a while (a full disk
/// until room is made, a write lock held past the busy timeout): a full disk is
/// asked again after `first_pause`, the pause doubling up to `longest_pause`; a busy
/// database at once, since the write has just waited for the lock in SQLite's busy
/// handler (a try that came back sooner waits out `first_pause` from its start).
/// Either for `limit` at most. A user freeing space takes minutes, and what waits for
/// the write waits with it.
struct WriteRetryPolicy {
    std::chrono::milliseconds first_pause{100};
    std::chrono::milliseconds longest_pause{2000};
    std::chrono::minutes limit{30};
};

inline constexpr WriteRetryPolicy kWriteRetry{};

/// A write that failed: its text, and whether the failure passes with time
/// (`full`: no room on the disk; `busy`: another writer holds the database, or every
/// connection of the pool is taken).
struct WriteFailure {
    std::string text;
    bool full = false;
    bool busy = false;
    /// The database refused what was written (a constraint or a trigger; not a
    /// foreign key, whose row is gone for every write): another write may go through.
    bool refused = false;

    bool passes() const { return full || busy; }
    /// The failure of the exception being handled.
    static WriteFailure current();
};

/// The pauses of one spell of failed writes under the policy.
class WriteRetryPauses {
public:
    explicit WriteRetryPauses(WriteRetryPolicy policy = kWriteRetry) : policy_(policy) {}

    /// Counts a failure; answers the pause before the next try, doubling.
    std::chrono::milliseconds after_failure();
    /// Counts `failure` of a try that took `took`; answers the pause before the next
    /// try. A busy database is no reason to wait longer each time: the try waited for
    /// the lock, and how long says nothing of when it goes.
    std::chrono::milliseconds after_failure(const WriteFailure& failure, std::chrono::steady_clock::duration took);
    /// Whether the spell began the policy's limit ago or longer.
    bool exhausted() const;
    /// Failures in the spell so far.
    std::uint64_t failures() const { return failures_; }
    /// Ends the spell: a write went through.
    void reset();

private:
    WriteRetryPolicy policy_;
    std::uint64_t failures_ = 0;
    std::chrono::milliseconds pause_{0};
    std::chrono::steady_clock::time_point since_{};
};

/// Runs `write()` (an awaitable operation) until it goes through, fails in a way
/// that does not pass with time (unless `any_failure`), or has failed for the
/// policy's limit, pausing between tries on the caller's executor. `on_retry(failure,
/// pause)` hears each failure that is tried again. Answers nothing once written,
/// else the last failure.
template <class Write, class OnRetry>
boost::asio::awaitable<std::optional<WriteFailure>> retry_write(Write write, OnRetry on_retry, bool any_failure = false,
                                                               WriteRetryPolicy policy = kWriteRetry) {
    WriteRetryPauses pauses(policy);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        std::optional<WriteFailure> failure;
        const auto started = std::chrono::steady_clock::now();
        try {
            co_await write();
        } catch (const std::exception&) {
            failure = WriteFailure::current();
        }
        if (!failure) co_return std::nullopt;
        const auto pause = pauses.after_failure(*failure, std::chrono::steady_clock::now() - started);
        if ((!any_failure && !failure->passes()) || pauses.exhausted()) co_return failure;
        on_retry(*failure, pause);
        if (pause.count() == 0) continue;
        timer.expires_after(pause);
        boost::system::error_code ec;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
}

}  // namespace orvanta::db
