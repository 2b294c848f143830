// The queue a run's end is read from: a wait with a deadline gives the item that
// comes before it, whether queued before the wait or during it, and nothing after.

#include "executors/async_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "support.hpp"

namespace orvanta::executors {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(AsyncQueue, PopUntilGivesWhatComesBeforeTheDeadlineAndNothingAfter) {
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> push_after;  // none: nothing is pushed
        bool close = false;
        std::optional<int> expected;
    };
    const Case cases[] = {
        {"queued before the wait", 0ms, false, 1},
        {"pushed during the wait", 50ms, false, 1},
        {"nothing comes", std::nullopt, false, std::nullopt},
        {"closed empty", std::nullopt, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        const auto strand = asio::make_strand(ctx);
        auto q = std::make_shared<AsyncQueue<int>>(strand);
        std::optional<int> got;
        testing::run(ctx, asio::co_spawn(strand, [&]() -> asio::awaitable<void> {
            if (c.push_after && *c.push_after == 0ms) q->push(1);
            asio::steady_timer later(strand);
            if (c.push_after && *c.push_after > 0ms) {
                later.expires_after(*c.push_after);
                later.async_wait([q](const boost::system::error_code&) { q->push(1); });
            }
            if (c.close) q->close();
            got = co_await q->pop_until(Clock::now() + 300ms);
        }, asio::use_awaitable));
        EXPECT_EQ(got, c.expected);
    }
    // An item queued after the deadline is still there for the next reader.
    asio::io_context ctx;
    AsyncQueue<int> q(ctx.get_executor());
    std::optional<int> first;
    testing::run(ctx, [&]() -> asio::awaitable<void> { first = co_await q.pop_until(Clock::now() + 20ms); }());
    EXPECT_FALSE(first);
    q.push(2);
    EXPECT_EQ(q.try_pop(), 2);
}

}  // namespace
}  // namespace orvanta::executors
