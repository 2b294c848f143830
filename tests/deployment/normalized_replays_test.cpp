// The kept conversations of ended processes: what a recording keeps, and the bound.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deployment/normalized_replays.hpp"

namespace orvanta::testing {
namespace {

using deployment::NormalizedReplays;
using utils::Uuid;
using utils::log_msg::Finished;
using utils::log_msg::JsonPatch;
using utils::log_msg::LogMsg;
using utils::msg_store::LogItem;
using utils::msg_store::LogStream;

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

TEST(NormalizedReplays, KeepsOnlyAStreamThatEndedWithItsEndMarkerAndNoError) {
    struct Case {
        const char* name;
        std::vector<LogItem> items;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"whole", {LogItem(entry(0)), LogItem(entry(1)), LogItem(LogMsg(Finished{}))}, true},
        {"an error item", {LogItem(entry(0)), LogItem(utils::stream::StreamError{"boom"}), LogItem(LogMsg(Finished{}))}, false},
        {"no end marker", {LogItem(entry(0)), LogItem(entry(1))}, false},
    };
    for (const auto& c : cases) {
        auto replays = std::make_shared<NormalizedReplays>();
        const Uuid id = Uuid::new_v4();
        auto recorded = NormalizedReplays::recording(replays, id, LogStream::from_values(c.items));
        // Passed through unchanged, whether kept or not.
        EXPECT_EQ(drain(recorded), c.items) << c.name;
        auto kept = replays->find(id);
        ASSERT_EQ(kept != nullptr, c.kept) << c.name;
        if (!kept) continue;
        auto again = NormalizedReplays::replay(kept);
        EXPECT_EQ(drain(again), c.items) << c.name;
    }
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
