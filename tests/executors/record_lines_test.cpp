// A normaliser whose start fails after its error-output reader is running: the run
// still ends, its conversation's viewers see the end, and the agent's output is never
// held back for the standard-output reader that was never started.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "executors/agents/record_lines.hpp"
#include "utils/log.hpp"
#include "utils/msg_store.hpp"

namespace orvanta::executors {
namespace {

using utils::log_msg::Finished;
using utils::log_msg::JsonPatch;
using utils::log_msg::Stderr;
using utils::log_msg::Stdout;
using utils::msg_store::MsgStore;

// The reader the template asks for; this one is never made.
struct UnmadeReader {
    struct Output {
        std::optional<std::string> session_id;
        std::vector<utils::json::Json> patches;
    };
    Output process_line(std::string_view) { return {}; }
    std::vector<utils::json::Json> show_held(bool) { return {}; }
    std::optional<logs::Pacing::Clock::time_point> held_due() const { return std::nullopt; }
};

TEST(NormalizeRecordLines, AReaderThatCannotBeMadeHoldsNothingBack) {
    boost::asio::io_context io;
    utils::msg_store::MsgStoreOptions options;
    options.keep_conversation = true;
    options.max_unread_bytes = 16 * 1024;
    auto store = std::make_shared<MsgStore>(options);
    auto viewer = store->history_plus_stream(utils::msg_store::Kinds::Conversation);
    logs::Pacing pacing;
    pacing.timer = false;
    EXPECT_THROW(normalize_record_lines(io.get_executor(), store, utils::logger("executors"), "Test", pacing,
                                        [](const logs::EntryIndexProvider&, const logs::Pacing&) -> UnmadeReader {
                                            throw std::runtime_error("no reader");
                                        }),
                 std::runtime_error);

    // The agent writes far more than the bound of unread output, then ends.
    constexpr int kChunks = 200;
    bool wrote_all = false;
    auto agent = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            for (int i = 0; i < kChunks; ++i) {
                co_await store->wait_for_room();
                store->push(Stdout{std::string(1000, 'o') + "\n"});
            }
            co_await store->wait_for_room();
            store->push(Stderr{"boom\n"});
            store->push_finished();
            wrote_all = true;
        },
        boost::asio::use_future);
    auto seen_end = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<bool> {
            while (auto item = co_await viewer.next()) {
                if (item->ok() && item->value().is<Finished>()) co_return true;
            }
            co_return false;
        },
        boost::asio::use_future);
    io.run_for(std::chrono::seconds(60));
    ASSERT_EQ(agent.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    ASSERT_EQ(seen_end.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(wrote_all);
    EXPECT_TRUE(seen_end.get());
    // The error output still became its entry.
    std::vector<std::string> patches;
    for (const auto& m : store->get_history()) {
        if (const auto* p = m.get_if<JsonPatch>()) patches.push_back(p->patch.dump());
    }
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_NE(patches[0].find("boom"), std::string::npos);
}

}  // namespace
}  // namespace orvanta::executors
