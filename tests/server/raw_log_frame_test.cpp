// The raw-log frame of one output chunk: written around the message's own text, it
// must be the very frame the conversation patch gives, for any text.

#include <gtest/gtest.h>

#include "executors/logs/patch.hpp"
#include "server/routes/events.hpp"

namespace orvanta::server::routes {
namespace {

using utils::log_msg::JsonPatch;
using utils::msg_store::LogMsg;

TEST(RawLogFrame, EqualsTheConversationPatchForEveryKindOfText) {
    const std::string texts[] = {
        "",       "line\n", "quote \" back \\ tab\t cr\r", std::string("nul \0 bell \x07", 12),
        "ünïcödé ✓ 😀", "\xff\xfe not utf-8",
    };
    for (const auto& text : texts) {
        for (const bool is_err : {false, true}) {
            std::uint64_t counter = 41;
            LogMsg msg = is_err ? LogMsg(utils::log_msg::Stderr{text}) : LogMsg(utils::log_msg::Stdout{text});
            const std::string frame = raw_log_msg_to_ws_message(counter, msg);
            auto patch = is_err ? executors::logs::ConversationPatch::add_stderr(41, text)
                                : executors::logs::ConversationPatch::add_stdout(41, text);
            EXPECT_EQ(frame, LogMsg(JsonPatch{std::move(patch)}).to_ws_message_unchecked()) << text;
            EXPECT_EQ(counter, 42u);
        }
    }
    std::uint64_t counter = 0;
    EXPECT_EQ(raw_log_msg_to_ws_message(counter, LogMsg(utils::log_msg::Finished{})), R"({"finished":true})");
    EXPECT_EQ(counter, 0u);
}

}  // namespace
}  // namespace orvanta::server::routes
