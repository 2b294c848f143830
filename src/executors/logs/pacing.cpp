/*
 * Decides when a growing entry is sent again and wakes up to send it when no output does so. The
 * pace compares the size and time of the last send with the current size. The timer keeps its
 * state in a shared object that pending handlers hold, so it can outlive its owner; waits are
 * armed on a strand, and entries are shown under the provider's push lock.
 */
#include "executors/logs/pacing.hpp"

#include <atomic>
#include <limits>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace orvanta::executors::logs {

namespace asio = boost::asio;

EntryPace::Clock::duration EntryPace::interval_for(std::size_t size) {
    if (size <= kIntervalBytes) return kInterval;
    // Proportional to size: 8 KiB waits 200 ms, 80 KiB waits 2 s.
    return std::chrono::duration_cast<Clock::duration>(kInterval * (static_cast<double>(size) / kIntervalBytes));
}

void EntryPace::sent(std::size_t size, Clock::time_point now) {
    sent_size_ = size;
    size_ = size;
    sent_at_ = now;
    unsent_ = false;
}

void EntryPace::grew(std::size_t size) {
    size_ = size;
    unsent_ = true;
}

bool EntryPace::due(Clock::time_point now) const {
    if (!unsent_) return false;
    // After a send of 100 bytes, 300 bytes are due at once, while 299 wait for the interval. After
    // an empty send, growth is due immediately.
    return size_ >= kGrowth * sent_size_ || now >= due_at();
}

std::optional<EntryPace::Clock::time_point> earliest(std::optional<EntryPace::Clock::time_point> a,
                                                     std::optional<EntryPace::Clock::time_point> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

struct PaceTimer::State : std::enable_shared_from_this<State> {
    State(const asio::any_io_executor& ex, EntryIndexProvider p, Pacing pc, Show s)
        : strand(asio::make_strand(ex)), timer(strand), provider(std::move(p)), pacing(std::move(pc)), show(std::move(s)) {}

    // Only an earlier time replaces an armed one. The test runs here to avoid a needless post, and
    // again on the strand, where another request may have armed the timer meanwhile.
    void wake_at(Pacing::Clock::time_point at) {
        if (stopped.load()) return;
        const std::int64_t when = at.time_since_epoch().count();
        const std::int64_t current = armed.load();
        if (current != kNone && current <= when) return;
        // Taken as a difference because `now` may be a clock other than the timer's own; a time
        // already past gives a negative delay, which expires at once.
        const auto delay = at - pacing.now();
        asio::post(strand, [self = shared_from_this(), when, delay] {
            if (self->stopped.load()) return;
            const std::int64_t now_armed = self->armed.load();
            if (now_armed != kNone && now_armed <= when) return;
            self->armed.store(when);
            // A wait still pending ends as cancelled; this one replaces it.
            self->timer.expires_after(delay);
            self->timer.async_wait([self](const boost::system::error_code& ec) {
                if (!ec) self->fire();
            });
        });
    }

    void fire() {
        // Cleared before `show` runs, so that a later request is not skipped in favour of the
        // wake-up that has just ended.
        armed.store(kNone);
        std::optional<Pacing::Clock::time_point> next;
        {
            auto lock = provider.lock_pushes();
            // Tested under the lock the destructor takes to set it, so `show` is not called once
            // the owner has been destroyed.
            if (stopped.load()) return;
            next = show();
        }
        if (next) wake_at(*next);
    }

    static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();

    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    EntryIndexProvider provider;
    Pacing pacing;
    Show show;
    std::atomic<bool> stopped{false};
    // The armed wake-up by the pacing's clock, so that the reader skips asking for one
    // that would come no earlier.
    std::atomic<std::int64_t> armed{kNone};
};

PaceTimer::PaceTimer(const asio::any_io_executor& ex, EntryIndexProvider provider, Pacing pacing, Show show) {
    // With the timer off there is no state, and both `wake_at` and the destructor do nothing.
    if (pacing.timer) state_ = std::make_shared<State>(ex, std::move(provider), std::move(pacing), std::move(show));
}

PaceTimer::~PaceTimer() {
    if (!state_) return;
    {
        // A wake-up showing entries now is over once the lock is had; none comes after.
        auto lock = state_->provider.lock_pushes();
        state_->stopped.store(true);
    }
    // Posted because the timer is used only on its strand. The captured pointer keeps the state
    // alive until then, and cancelling releases a pending wait early.
    asio::post(state_->strand, [state = state_] { state->timer.cancel(); });
}

void PaceTimer::wake_at(std::optional<Pacing::Clock::time_point> at) {
    if (state_ && at) state_->wake_at(*at);
}

}  // namespace orvanta::executors::logs
