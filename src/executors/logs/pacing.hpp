#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "executors/logs/entry_index.hpp"

namespace orvanta::executors::logs {

/// The clock by which a conversation's growing entries are paced, and whether held-back
/// text is also sent on a timer.
struct Pacing {
    using Clock = std::chrono::steady_clock;
    /// What tells a normaliser the time: the monotonic clock, or a test's own.
    using Now = std::function<Clock::time_point()>;
    static Clock::time_point steady_now() { return Clock::now(); }

    Now now = steady_now;
    /// Held-back text is sent once its time comes even when no output follows (a model
    /// that pauses mid-answer). Tests that step `now` themselves turn it off.
    bool timer = true;
};

/// When a growing entry (a streamed answer, plain text, a command's output) is sent
/// whole again. Each send costs the whole entry, so a send per delta would cost the
/// square of its text: it goes again once it has grown to `kGrowth` times what was
/// last sent (all such sends together cost at most one and a half times its final
/// size, its final send once more), or once `interval_for` has passed since then, so
/// that slowly written text still shows as it comes. The interval grows with the entry
/// past `kIntervalBytes`, which keeps what one entry re-sends on time alone under
/// 40 KiB a second and lets a long answer lag by a second or two rather than cost its
/// size every 200 ms. Whoever concludes an entry sends its final text.
class EntryPace {
public:
    using Clock = Pacing::Clock;
    static constexpr std::size_t kGrowth = 3;
    static constexpr std::chrono::milliseconds kInterval{200};
    static constexpr std::size_t kIntervalBytes = 8 * 1024;

    static Clock::duration interval_for(std::size_t size);

    /// The entry has just been sent holding `size` bytes.
    void sent(std::size_t size, Clock::time_point now);
    /// It now holds `size` bytes that were not all sent.
    void grew(std::size_t size);
    /// Whether it holds text that was not sent.
    bool unsent() const { return unsent_; }
    /// Whether that text is to be sent now.
    bool due(Clock::time_point now) const;
    /// When the unsent text falls due by time alone.
    Clock::time_point due_at() const { return sent_at_ + interval_for(sent_size_); }

private:
    std::size_t sent_size_ = 0;
    std::size_t size_ = 0;
    Clock::time_point sent_at_{};
    bool unsent_ = false;
};

/// The text of an entry that grows as pieces of it stream in (an answer, a thought, a
/// command's output): its first piece is added at once, the next ones only grow it, and
/// it is sent again at its pace and a last time when it ends. The normaliser that holds
/// it makes the entry and the patches.
class GrowingText {
public:
    using Clock = EntryPace::Clock;

    /// A text already added at `index` as it stands.
    GrowingText(std::uint64_t index, std::string text, Clock::time_point now) : index_(index), text_(std::move(text)) {
        pace_.sent(text_.size(), now);
    }

    std::uint64_t index() const { return index_; }
    const std::string& text() const { return text_; }

    void append(std::string_view piece) {
        text_ += piece;
        pace_.grew(text_.size());
    }
    /// The whole text, in place of what it held.
    void set(std::string text) {
        text_ = std::move(text);
        pace_.grew(text_.size());
    }
    /// Whether its text is to be sent now (all held-back text, with `all`); it counts as
    /// sent from here.
    bool take_due(Clock::time_point now, bool all) {
        if (!pace_.unsent() || (!all && !pace_.due(now))) return false;
        pace_.sent(text_.size(), now);
        return true;
    }
    /// When its held-back text falls due, if it holds any.
    std::optional<Clock::time_point> due_at() const {
        if (!pace_.unsent()) return std::nullopt;
        return pace_.due_at();
    }

private:
    std::uint64_t index_;
    std::string text_;
    EntryPace pace_;
};

/// The earlier of two instants, either of which may be missing.
std::optional<EntryPace::Clock::time_point> earliest(std::optional<EntryPace::Clock::time_point> a,
                                                     std::optional<EntryPace::Clock::time_point> b);

/// Sends a normaliser's held-back entries when their time comes and no output follows
/// to do it. `show` runs under the provider's push lock, which the normaliser's reader
/// holds while it works on a chunk; it sends what is due and tells when to come again.
/// The reader asks for a wake-up after each chunk; the timer is stopped, under the same
/// lock, when it is destroyed, so it belongs beside the state that `show` reads.
class PaceTimer {
public:
    using Show = std::function<std::optional<Pacing::Clock::time_point>()>;

    PaceTimer(const boost::asio::any_io_executor& ex, EntryIndexProvider provider, Pacing pacing, Show show);
    PaceTimer(const PaceTimer&) = delete;
    PaceTimer& operator=(const PaceTimer&) = delete;
    ~PaceTimer();

    /// Comes back at `at` (by the pacing's clock), unless it comes earlier already.
    void wake_at(std::optional<Pacing::Clock::time_point> at);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace orvanta::executors::logs
