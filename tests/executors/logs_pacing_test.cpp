#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "executors/logs/pacing.hpp"
#include "executors/logs/patch.hpp"
#include "executors/logs/plain_text_processor.hpp"

// The pace at which a growing entry is sent whole again, the processors that keep it,
// and the timer that sends what they hold back when no output follows.
namespace orvanta::executors::logs {
namespace {

using namespace std::chrono_literals;
using Clock = Pacing::Clock;

TEST(EntryPace, SendsAgainOnceTripledOrOnceItsIntervalHasPassed) {
    struct Case {
        const char* name;
        std::size_t sent, now_size;
        Clock::duration since;
        bool due;
        /// When the held-back text is sent without more output.
        Clock::duration due_after;
    };
    const std::vector<Case> cases = {
        {"grown to three times its size", 100, 300, 0ms, true, 200ms},
        {"grown by less", 100, 299, 0ms, false, 200ms},
        {"grown by less, the interval passed", 100, 101, 200ms, true, 200ms},
        {"grown by less, within the interval", 100, 101, 199ms, false, 200ms},
        {"from nothing", 0, 1, 0ms, true, 200ms},
        {"up to 8 KiB the interval stays", 8 * 1024, 8 * 1024 + 10, 200ms, true, 200ms},
        {"16 KiB wait twice the interval", 16 * 1024, 16 * 1024 + 10, 399ms, false, 400ms},
        {"and go once it passed", 16 * 1024, 16 * 1024 + 10, 400ms, true, 400ms},
        {"a long entry waits longer", 80 * 1024, 80 * 1024 + 10, 1900ms, false, 2000ms},
        {"and goes once its longer interval passed", 80 * 1024, 80 * 1024 + 10, 2000ms, true, 2000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EntryPace pace;
        const Clock::time_point t0{};
        pace.sent(c.sent, t0);
        EXPECT_FALSE(pace.due(t0 + 1h)) << "nothing held back";
        pace.grew(c.now_size);
        EXPECT_TRUE(pace.unsent());
        EXPECT_EQ(pace.due(t0 + c.since), c.due);
        EXPECT_EQ(pace.due_at(), t0 + c.due_after);
    }
}

// Sent at its pace, the sends of a text grown a byte at a time cost at most two and a
// half times its final size; the last send is whole.
TEST(GrowingText, SendsAtItsPaceAndEndsWhole) {
    const Clock::time_point now{};
    GrowingText text(0, "", now);
    std::size_t sent = 0;
    for (int i = 0; i < 100'000; ++i) {
        text.append("x");
        if (text.take_due(now, false)) sent += text.text().size();
    }
    EXPECT_TRUE(text.due_at());
    ASSERT_TRUE(text.take_due(now, true));
    sent += text.text().size();
    EXPECT_FALSE(text.due_at());
    EXPECT_FALSE(text.take_due(now, true)) << "nothing left to send";
    EXPECT_LE(2 * sent, 5 * text.text().size());
}

std::vector<std::pair<std::string, std::string>> ops(const std::vector<Json>& patches) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& p : patches) out.emplace_back(p[0]["op"].get<std::string>(), extract_normalized_entry_from_patch(p)->second.content);
    return out;
}

// Plain text is cut into entries at the end of a line only: an unfinished line past the
// bound goes on in its entry; its growth is sent at its pace, the rest when asked.
TEST(PlainTextPacing, CutsAtLineEndsAndSendsGrowthAtItsPace) {
    Clock::time_point now{};
    PlainTextLogProcessor::Options o;
    o.entry_factory = [](std::string t) { return make_entry(ErrorMessage{}, std::move(t)); };
    o.flush_bytes = 10;
    o.now = [&now] { return now; };
    PlainTextLogProcessor p(std::move(o));
    using Ops = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(ops(p.process("aaaaaaaaaaaa")), (Ops{{"add", "aaaaaaaaaaaa"}}));
    EXPECT_EQ(ops(p.process("a")), Ops{});
    EXPECT_TRUE(p.held_due());
    EXPECT_FALSE(p.show_held(false));
    now += 1s;
    EXPECT_EQ(ops({*p.show_held(false)}), (Ops{{"replace", "aaaaaaaaaaaaa"}}));
    EXPECT_EQ(ops(p.process("b\nnext")), (Ops{{"replace", "aaaaaaaaaaaaab\n"}, {"add", "next"}}));
    EXPECT_EQ(ops(p.process("x")), Ops{});
    EXPECT_EQ(ops({*p.show_held(true)}), (Ops{{"replace", "nextx"}}));
    EXPECT_FALSE(p.show_held(true));
}

// With no output after it, held-back text is sent once its time has come.
TEST(PaceTimer, SendsHeldBackTextWhenNoOutputFollows) {
    boost::asio::io_context io;
    EntryIndexProvider provider;
    GrowingText text(0, "a", Clock::now());
    std::vector<std::string> sent;
    {
        PaceTimer timer(io.get_executor(), provider, Pacing{}, [&] {
            if (text.take_due(Clock::now(), false)) sent.push_back(text.text());
            return text.due_at();
        });
        text.append("b");
        timer.wake_at(text.due_at());
        // Runs until the timer has sent the text (in about 200 ms), at most 10 s.
        const auto until = Clock::now() + 10s;
        while (sent.empty() && Clock::now() < until) io.run_one_for(100ms);
        EXPECT_EQ(sent, std::vector<std::string>{"ab"});
        // More text, and the timer goes before its time comes.
        text.append("c");
        timer.wake_at(text.due_at());
    }
    // Gone, it sends nothing more.
    io.restart();
    io.run_for(1s);
    EXPECT_EQ(sent, std::vector<std::string>{"ab"});
}

}  // namespace
}  // namespace orvanta::executors::logs
