/*
 * Checks how debounce_logs gathers text pieces into messages: what ends a message, what passes
 * through or overtakes it, and how long output is cut. Most cases script a timed_source, run it
 * through debounce_logs and compare what collect reads until the end of the stream. The cutting
 * and flushing helpers are also called directly, and the last case reads from a real MsgStore to
 * see that a dropped stream lets go of it.
 */
#include "utils/stream_ext.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async_test_util.hpp"
#include "log_capture.hpp"

namespace {

namespace asio = boost::asio;
using namespace orvanta::utils;
using namespace orvanta::utils::stream_ext;
using log_msg::LogMsg;
using log_msg::Stderr;
using log_msg::Stdout;
using msg_store::LogItem;
using msg_store::LogStream;
using orvanta::testing::run_async;
using std::chrono::milliseconds;

// A source that yields each item after its delay, then ends after `tail`.
LogStream timed_source(std::vector<std::pair<milliseconds, LogItem>> steps, milliseconds tail = milliseconds(0)) {
    // The step index and the tail live in the mutable closure, so they carry over from one call to
    // the next.
    return LogStream::from_fn([steps = std::move(steps), i = std::size_t{0}, tail]() mutable
                              -> asio::awaitable<std::optional<LogItem>> {
        if (i >= steps.size()) {
            if (tail.count() > 0) co_await orvanta::testing::sleep_for(tail);
            // Cleared so that a further read after the end returns at once instead of waiting
            // again.
            tail = milliseconds(0);
            co_return std::nullopt;
        }
        auto& [delay, item] = steps[i++];
        // A zero delay skips the timer altogether, so such items follow each other without a
        // suspension here.
        if (delay.count() > 0) co_await orvanta::testing::sleep_for(delay);
        co_return std::move(item);
    });
}

std::vector<LogItem> collect(LogStream shaped) {
    asio::io_context ctx;
    // The closure is a temporary that lives to the end of this return statement, so it outlasts
    // the coroutine that run_async drives.
    return run_async(ctx, [&]() -> asio::awaitable<std::vector<LogItem>> {
        std::vector<LogItem> out;
        while (auto item = co_await shaped.next()) out.push_back(std::move(*item));
        co_return out;
    }());
}

LogItem out(const char* s) { return LogItem(Stdout{s}); }
LogItem err(const char* s) { return LogItem(Stderr{s}); }

TEST(DebounceLogsTest, PiecesOfOneWindowBecomeOneMessage) {
    // The source stays open for 60 ms after the last piece, so it is the window that closes the
    // message, not the end of the source.
    auto got = collect(debounce_logs(timed_source({{milliseconds(0), out("a")}, {milliseconds(0), out("b")},
                                                   {milliseconds(0), out("c")}},
                                                  milliseconds(60))));
    EXPECT_EQ(got, (std::vector<LogItem>{out("abc")}));
}

TEST(DebounceLogsTest, KindSwitchFlushes) {
    // The two stdout pieces are not joined across the stderr one, although all three arrive
    // together; order between the kinds is kept.
    auto got = collect(debounce_logs(
        timed_source({{milliseconds(0), out("a")}, {milliseconds(0), err("b")}, {milliseconds(0), out("c")}})));
    EXPECT_EQ(got, (std::vector<LogItem>{out("a"), err("b"), out("c")}));
}

TEST(DebounceLogsTest, OtherMessagesFollowTheTextBeforeThem) {
    const LogItem patch(LogMsg(log_msg::JsonPatch{log_msg::Json::array()}));
    const LogItem fin(LogMsg(log_msg::Finished{}));
    auto got = collect(debounce_logs(timed_source(
        {{milliseconds(0), out("x")}, {milliseconds(0), patch}, {milliseconds(0), out("y")}, {milliseconds(0), fin}})));
    EXPECT_EQ(got, (std::vector<LogItem>{out("x"), patch, out("y"), fin}));
}

TEST(DebounceLogsTest, QuietWindowsYieldNothing) {
    // The source stays open for 50 ms without an item; a window that closes on an empty buffer
    // must not produce an empty message.
    auto got = collect(debounce_logs(timed_source({}, milliseconds(50))));
    EXPECT_TRUE(got.empty());
}

TEST(DebounceLogsTest, ErrorOvertakesBufferedText) {
    const LogItem e(stream::StreamError{"boom"});
    // Unlike a patch or Finished, an error does not flush the text first: it goes out at once, and
    // the earlier text follows it.
    auto got = collect(debounce_logs(timed_source({{milliseconds(0), out("early")}, {milliseconds(0), e}}, milliseconds(40))));
    EXPECT_EQ(got, (std::vector<LogItem>{e, out("early")}));
}

TEST(DebounceLogsTest, TextAfterAWindowGoesIntoTheNextMessage) {
    auto got = collect(debounce_logs(timed_source({{milliseconds(0), out("a")}, {milliseconds(60), out("b")}})));
    EXPECT_EQ(got, (std::vector<LogItem>{out("a"), out("b")}));
}

TEST(DebounceLogsTest, LongOutputIsCutToTheWindowLimit) {
    orvanta::testing::LogCaptureGuard logs;
    // Exactly at the limit the text passes whole and without a warning; the cut starts one byte
    // above.
    const std::string exact(WINDOW_LIMIT, 'e');
    auto got = collect(debounce_logs(timed_source({{milliseconds(0), LogItem(Stdout{exact})}})));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value().get_if<Stdout>()->text, exact);
    EXPECT_TRUE(logs.capture->find(spdlog::level::warn, "WINDOW_LIMIT").empty());

    // The distinct first and last bytes show that both ends survive the cut.
    std::string big(WINDOW_LIMIT + 1, 'm');
    big.front() = 'H';
    big.back() = 'T';
    got = collect(debounce_logs(timed_source({{milliseconds(0), LogItem(Stdout{big})}})));
    ASSERT_EQ(got.size(), 1u);
    const std::string& text = got[0].value().get_if<Stdout>()->text;
    // Head, marker and tail together fill the limit exactly, so the marker's own length is also
    // taken out of the middle of the text.
    EXPECT_EQ(text.size(), WINDOW_LIMIT);
    EXPECT_EQ(text.substr(0, kCutHead), big.substr(0, kCutHead));
    EXPECT_EQ(text.substr(kCutHead, kCutMarker.size()), kCutMarker);
    EXPECT_EQ(text.substr(kCutHead + kCutMarker.size()), big.substr(big.size() - kCutTail));
    const auto warnings = logs.capture->find(spdlog::level::warn, "WINDOW_LIMIT");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "debounce_logs flush_buf: truncating output from 102401 to 102400 bytes (WINDOW_LIMIT), "
              "truncated_in_window=false");
}

TEST(DebounceLogsTest, CollectLimitShrinksTheMiddle) {
    orvanta::testing::LogCaptureGuard logs;
    // Fills the buffer to 204800 bytes, so the single byte that follows takes it one over the
    // limit.
    std::string first(COLLECT_LIMIT, 'a');
    first[WINDOW_LIMIT] = 'X';  // lands at the middle of the grown buffer
    auto got = collect(debounce_logs(timed_source({{milliseconds(0), LogItem(Stdout{first})}, {milliseconds(0), out("b")}})));
    ASSERT_EQ(got.size(), 1u);
    const std::string& text = got[0].value().get_if<Stdout>()->text;
    EXPECT_EQ(text.size(), WINDOW_LIMIT);
    EXPECT_EQ(text.back(), 'b');
    EXPECT_EQ(text.find('X'), std::string::npos);
    EXPECT_EQ(logs.capture->find(spdlog::level::warn, "debounce_logs: truncating buffer from 204801 to 204800 bytes (COLLECT_LIMIT)").size(), 1u);
    // Two cuts happen in turn: the buffer shrinks from 204801 to 204800 bytes while collecting,
    // then the flush cuts it to WINDOW_LIMIT and reports the earlier cut through this flag.
    EXPECT_EQ(logs.capture->find(spdlog::level::warn, "truncated_in_window=true").size(), 1u);
}

TEST(DebounceLogsTest, ShrinkMiddle) {
    std::string digits = "0123456789";
    shrink_middle(digits, 6);
    // A limit of 6 keeps three bytes from each end and drops "3456".
    EXPECT_EQ(digits, "012789");
    std::string same = "abc";
    shrink_middle(same, 3);
    EXPECT_EQ(same, "abc");
    std::string tiny = "abcdef";
    shrink_middle(tiny, 0);
    EXPECT_EQ(tiny, "");
}

TEST(DebounceLogsTest, FlushBuf) {
    std::string buf;
    bool flag = false;
    // An empty buffer gives no message, whatever the kind.
    EXPECT_FALSE(flush_buf(buf, TextKind::Stdout, flag));
    buf = "x";
    EXPECT_FALSE(flush_buf(buf, TextKind::None, flag));  // text without a kind is dropped
    EXPECT_TRUE(buf.empty());
    buf = "ok \xE2\x82";  // a character split by a cut
    // Set beforehand to show that a flush clears the flag for the next window.
    flag = true;
    auto m = flush_buf(buf, TextKind::Stderr, flag);
    ASSERT_TRUE(m);
    // The two bytes of the unfinished character become a single U+FFFD, not one for each byte.
    EXPECT_EQ(m->get_if<Stderr>()->text, "ok \xEF\xBF\xBD");
    EXPECT_FALSE(flag);
    EXPECT_TRUE(buf.empty());
}

TEST(DebounceLogsTest, DroppingTheStreamStopsReadingTheSource) {
    asio::io_context ctx;
    auto store = std::make_shared<msg_store::MsgStore>();
    std::weak_ptr<msg_store::MsgStore> weak = store;
    {
        // The stream is confined to this block, so that leaving it drops the stream while the
        // store lives on.
        auto shaped = debounce_logs(store->history_plus_stream());
        store->push(Stdout{"a"});
        auto first = run_async(ctx, shaped.next());
        ASSERT_TRUE(first);
        EXPECT_EQ(first->value(), LogMsg(Stdout{"a"}));
    }
    // The reader was waiting on the store; dropping the stream cancels it.
    ctx.restart();
    // Lets the cancelled reader finish on the context; a stopped io_context would return from
    // run_for at once without the restart before it.
    ctx.run_for(milliseconds(100));
    store->push(Stdout{"b"});
    ctx.restart();
    ctx.run_for(milliseconds(50));
    // Only the local pointer is left, so no reader still holds the store.
    EXPECT_EQ(store.use_count(), 1);
}

}  // namespace
