// The kept conversations of ended processes: what a recording keeps, and the bound.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "deployment/normalized_replays.hpp"
#include "utils/async_test_util.hpp"

namespace orvanta::testing {
namespace {

using deployment::NormalizedReplays;
using utils::Uuid;
using utils::log_msg::Finished;
using utils::log_msg::JsonPatch;
using utils::log_msg::LogMsg;
using utils::msg_store::LogItem;
using utils::msg_store::LogStream;
using utils::msg_store::MsgStore;

LogMsg entry(int i, std::size_t size = 8) {
    return LogMsg(JsonPatch{utils::json::Json::array(
        {{{"op", "add"}, {"path", "/entries/" + std::to_string(i)}, {"value", std::string(size, 'x')}}})});
}

/// Everything the stream gives, read without waiting (every item is at hand).
std::vector<LogItem> drain(LogStream& stream) {
    std::vector<LogItem> out;
    while (auto ready = stream.try_next()) {
        if (!*ready) break;
        out.push_back(std::move(**ready));
    }
    return out;
}

// A kept conversation is given to each reader whole, from its start, every message at
// hand; readers share the kept messages rather than copies.
TEST(NormalizedReplays, ReplaysAKeptConversationToEachReaderFromTheStart) {
    NormalizedReplays replays;
    const Uuid id = Uuid::new_v4();
    const std::vector<LogMsg> conversation = {entry(0), entry(1), LogMsg(Finished{})};
    replays.insert(id, conversation);
    auto kept = replays.find(id);
    ASSERT_NE(kept, nullptr);
    for (int reader = 0; reader < 2; ++reader) {
        auto again = NormalizedReplays::replay(kept);
        const auto items = drain(again);
        ASSERT_EQ(items.size(), conversation.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(items[i].value(), conversation[i]) << i;
            EXPECT_EQ(items[i].value().to_ws_message_unchecked().data(), (*kept)[i].to_ws_message_unchecked().data()) << i;
        }
    }
    EXPECT_EQ(replays.find(Uuid::new_v4()), nullptr);
}

// A normaliser as the agents' are made: standard output and error read in turn, one
// patch per line of output.
void normalize_lines(const boost::asio::any_io_executor& ex, const std::shared_ptr<MsgStore>& store,
                     std::shared_ptr<std::atomic<std::size_t>> most_unread) {
    auto turns = store->take_output_in_turns({.out = utils::msg_store::Cut::Lines, .err = utils::msg_store::Cut::Lines});
    boost::asio::co_spawn(
        ex,
        [store, most_unread, lines = std::move(turns.stdout_stream)]() mutable -> boost::asio::awaitable<void> {
            int i = 0;
            while (auto line = co_await lines.next()) {
                std::size_t seen = most_unread->load();
                const std::size_t now = store->unread_bytes();
                while (now > seen && !most_unread->compare_exchange_weak(seen, now)) {
                }
                store->push_patch(utils::json::Json::array(
                    {{{"op", "add"}, {"path", "/entries/" + std::to_string(i++)}, {"value", line->value()}}}));
            }
        },
        boost::asio::detached);
    boost::asio::co_spawn(
        ex,
        [lines = std::move(turns.stderr_stream)]() mutable -> boost::asio::awaitable<void> {
            while (co_await lines.next()) {
            }
        },
        boost::asio::detached);
}

boost::asio::awaitable<std::vector<LogMsg>> read_all(LogStream& stream) {
    std::vector<LogMsg> out;
    while (auto item = co_await stream.next()) out.push_back(std::move(*item).value());
    co_return out;
}

// A rebuild goes on whole whatever its readers do: one that pauses after its first
// message while the conversation is made, one that reads it all meanwhile, and one
// that comes after; with nobody reading at all it still completes. The normaliser's
// store keeps little of the log, and the replay of the log waits for the normaliser.
TEST(ConversationRebuild, IsWholeForEveryReaderAndPacedByItsNormaliser) {
    boost::asio::thread_pool pool(2);
    boost::asio::io_context readers;
    constexpr int kLines = 5000;
    auto log = std::make_shared<std::vector<LogMsg>>();
    for (int i = 0; i < kLines; ++i) {
        log->emplace_back(utils::log_msg::Stdout{"line " + std::to_string(i) + "\n"});
        if (i % 7 == 0) log->emplace_back(utils::log_msg::Stderr{"noise\n"});
    }
    deployment::RebuildOptions options;
    options.raw_history_bytes = 1024;
    options.max_unread_bytes = 4096;
    for (const bool anyone_reads : {true, false}) {
        auto most_unread = std::make_shared<std::atomic<std::size_t>>(0);
        std::promise<std::vector<LogMsg>> whole;
        const auto normalize = [&](std::shared_ptr<MsgStore> store) { normalize_lines(pool.get_executor(), store, most_unread); };
        auto conversation = deployment::rebuild_conversation(
            pool.get_executor(), log, normalize,
            [&whole](const std::shared_ptr<MsgStore>& c) { whole.set_value(c->get_history()); }, options);
        auto done = whole.get_future();
        if (anyone_reads) {
            auto paused = deployment::read_conversation(conversation);
            auto first = orvanta::testing::run_async(readers, paused.next());
            auto reader = deployment::read_conversation(conversation);
            const auto all = orvanta::testing::run_async(readers, read_all(reader), std::chrono::seconds(60));
            std::vector<LogMsg> resumed{first->value()};
            for (auto& m : orvanta::testing::run_async(readers, read_all(paused))) resumed.push_back(std::move(m));
            EXPECT_EQ(resumed, all);
            auto later = deployment::read_conversation(conversation);
            EXPECT_EQ(orvanta::testing::run_async(readers, read_all(later)), all);
        }
        conversation.reset();
        ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const auto kept = done.get();
        ASSERT_EQ(kept.size(), static_cast<std::size_t>(kLines + 1));
        for (int i = 0; i < kLines; i += 499) {
            EXPECT_EQ(kept[static_cast<std::size_t>(i)].get_if<JsonPatch>()->patch[0]["value"], "line " + std::to_string(i));
        }
        EXPECT_TRUE(kept.back().is<Finished>());
        EXPECT_LE(most_unread->load(), options.max_unread_bytes + 64);
    }
    pool.join();
}

TEST(NormalizedReplays, LetsTheLeastRecentlyUsedGoFirstAndNeverKeepsOneLargerThanTheBound) {
    const std::size_t one = entry(0, 1000).approx_bytes() + LogMsg(Finished{}).approx_bytes();
    NormalizedReplays replays(one * 2 + one / 2);
    const Uuid a = Uuid::new_v4(), b = Uuid::new_v4(), c = Uuid::new_v4(), big = Uuid::new_v4();
    replays.insert(a, {entry(0, 1000), LogMsg(Finished{})});
    replays.insert(b, {entry(0, 1000), LogMsg(Finished{})});
    ASSERT_NE(replays.find(a), nullptr);  // a is now the most recent
    replays.insert(c, {entry(0, 1000), LogMsg(Finished{})});
    EXPECT_NE(replays.find(a), nullptr);
    EXPECT_EQ(replays.find(b), nullptr);
    EXPECT_NE(replays.find(c), nullptr);
    EXPECT_LE(replays.bytes(), one * 2 + one / 2);

    replays.insert(big, {entry(0, 4000), LogMsg(Finished{})});
    EXPECT_EQ(replays.find(big), nullptr);
    EXPECT_NE(replays.find(a), nullptr);
    EXPECT_NE(replays.find(c), nullptr);
}

}  // namespace
}  // namespace orvanta::testing
