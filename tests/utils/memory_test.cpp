// Giving freed memory back once the process is quiet: a burst of calls trims once,
// after the last of them, not once each.

#include <gtest/gtest.h>

#include <chrono>

#include "support/wait.hpp"
#include "utils/memory.hpp"

namespace orvanta::utils::memory {
namespace {

using namespace std::chrono_literals;

TEST(TrimWhenQuiet, ABurstTrimsOnceAfterItsLastCall) {
    const auto before = trims();
    // Each call starts the quiet period afresh: none of these may trim on its own.
    for (int i = 0; i < 20; ++i) {
        trim_when_quiet(1000ms);
        EXPECT_TRUE(testing::holds_for([&] { return trims() == before; }, 20ms));
    }
    EXPECT_TRUE(testing::wait_until([&] { return trims() == before + 1; }));
    EXPECT_TRUE(testing::holds_for([&] { return trims() == before + 1; }, 500ms));
}

}  // namespace
}  // namespace orvanta::utils::memory
