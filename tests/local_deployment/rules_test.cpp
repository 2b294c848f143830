// The pure rules of the container service: summaries, diff budgets, switches.

#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "executors/logs/patch.hpp"
#include "local_deployment/container.hpp"
#include "utils/json/record.hpp"

namespace orvanta::testing {
namespace {

using local_deployment::clean_summary;
using local_deployment::truncate_summary;

// The first line goes only when blank space and then a heading follow it. Two lines before a
// heading stay, and so does a first line that is itself a heading. The second case also shows that
// a line of spaces counts as blank, CRLF becomes LF and the final newline is dropped.
TEST(CleanSummary, DropsAOneLinePreambleBeforeAHeading) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Done, here it is:\n\n## Summary\n- one", "## Summary\n- one"},
        {"Intro\r\n  \r\n# Title\r\nbody\r\n", "# Title\nbody"},
        {"# Heading first\n\n## Next", "# Heading first\n\n## Next"},
        {"two\nlines", "two\nlines"},
        {"first\nsecond\n# third", "first\nsecond\n# third"},
        {"plain text only", "plain text only"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_summary(c.in), c.out) << c.in;
}

TEST(TruncateSummary, CutsOnACharacterBoundary) {
    // Exactly 4096 bytes pass unchanged. The dots come on top of the limit, so 5000 bytes become
    // 4099.
    EXPECT_EQ(truncate_summary(std::string(4096, 'a')), std::string(4096, 'a'));
    EXPECT_EQ(truncate_summary(std::string(5000, 'a')), std::string(4096, 'a') + "...");
    // "é" is two bytes; byte 4096 falls inside the last one of them.
    const std::string text = std::string(4095, 'a') + "\xC3\xA9" + "tail";
    // A cut at 4096 would keep half of the character, so it moves back to 4095 and the whole
    // character goes.
    EXPECT_EQ(truncate_summary(text), std::string(4095, 'a') + "...");
}

// Reads a stream to its end on an io_context of its own. The coroutine refers to this function's
// locals, which is sound because io.run() returns only when it has no work left.
std::vector<utils::json::Json> patches_of(deployment::SseStream stream) {
    std::vector<utils::json::Json> out;
    boost::asio::io_context io;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        for (;;) {
            auto e = co_await stream.next();
            if (!e) break;
            // A patch is kept as parsed JSON and another event as its bare name, so the tests can
            // check the end marker and its place in the order.
            if (e->event == "json_patch") out.push_back(utils::json::Json::parse(e->data));
            else out.push_back(e->event);
        }
    }, boost::asio::detached);
    io.run();
    return out;
}

// Splits the bytes over both sides, an odd one going to the new side: 7 gives 3 and 4.
services::Diff sized(std::string path, std::size_t bytes) {
    services::Diff d;
    d.new_path = std::move(path);
    d.old_content = std::string(bytes / 2, 'o');
    d.new_content = std::string(bytes - bytes / 2, 'n');
    return d;
}

// Record a takes 30,000; b and c would each bring the sum to 60,000 and lose their content. They
// use up nothing, so d still fits at 40,000.
TEST(DiffStream, ContentBudgetIsSharedAndSmallerRecordsStillFit) {
    auto events = patches_of(local_deployment::LocalContainerService::diffs_to_sse_stream(
        {sized("a", 30'000), sized("b", 30'000), sized("c", 30'000), sized("d", 10'000)}));
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events.back(), "finished");
    // Each event is an array of patch operations, and the record sits in the value of the first.
    auto content = [&](int i) { return events[i][0]["value"]["content"]; };
    EXPECT_FALSE(content(0)["contentOmitted"].get<bool>());
    EXPECT_TRUE(content(1)["contentOmitted"].get<bool>());
    EXPECT_TRUE(content(1)["oldContent"].is_null());
    EXPECT_TRUE(content(2)["contentOmitted"].get<bool>());
    EXPECT_FALSE(content(3)["contentOmitted"].get<bool>());
    EXPECT_EQ(events[0][0]["path"], "/entries/a");
    EXPECT_EQ(events[0][0]["value"]["type"], "DIFF");
}

// Each side of the first record is over 60,000 bytes, too much even with the budget untouched.
// From a, b to a, c, d one line goes and two come, and the long last line is common to both.
TEST(DiffStream, OmittedRecordGetsLineCountsAndPathsAreEscaped) {
    services::Diff big;
    big.old_path = "docs/old.md";
    big.old_content = "a\nb\n" + std::string(60'000, 'x');
    big.new_content = "a\nc\nd\n" + std::string(60'000, 'x');
    services::Diff deleted;
    deleted.change = services::DiffChangeKind::Deleted;
    deleted.old_path = "dir/gone~1.txt";
    auto events = patches_of(local_deployment::LocalContainerService::diffs_to_sse_stream({big, deleted}));
    ASSERT_EQ(events.size(), 3u);
    const auto& c = events[0][0]["value"]["content"];
    EXPECT_TRUE(c["contentOmitted"].get<bool>());
    EXPECT_EQ(c["additions"], 2);
    EXPECT_EQ(c["deletions"], 1);
    EXPECT_EQ(events[0][0]["path"], "/entries/docs~1old.md");
    // In a JSON Pointer "~" becomes "~0" and "/" becomes "~1". The tilde has to be replaced first,
    // or the one in a new "~1" would be escaped again.
    EXPECT_EQ(events[1][0]["path"], "/entries/dir~1gone~01.txt");
}

TEST(DiffStream, EmptyListIsOnlyTheEnd) {
    auto events = patches_of(local_deployment::LocalContainerService::diffs_to_sse_stream({}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], "finished");
}

TEST(CleanupSwitches, IntervalFromEnvironment) {
    struct Case {
        const char* value;
        // A null value stands for an unset variable. The whole text must be a number above zero:
        // "60s" is not read as 60 but gives the default of 1800, as do "0" and "-5".
        long seconds;
    } cases[] = {{nullptr, 1800}, {"", 1800}, {"abc", 1800}, {"-5", 1800}, {"0", 1800}, {"60", 60}, {"60s", 1800}};
    for (const auto& c : cases) {
        if (c.value) ::setenv("CLEANUP_INTERVAL_SECS", c.value, 1);
        else ::unsetenv("CLEANUP_INTERVAL_SECS");
        EXPECT_EQ(local_deployment::cleanup_interval_from_env().count(), c.seconds) << (c.value ? c.value : "unset");
    }
    ::unsetenv("CLEANUP_INTERVAL_SECS");
}

// Off unless asked for: unset and empty both mean no. Case and surrounding spaces do not matter,
// as "TRUE" and " yes " show.
TEST(CleanupSwitches, OrphanPassNeedsAnExplicitYes) {
    struct Case {
        const char* value;
        bool on;
    } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"false", false}, {"no", false},
                 {"1", true},      {"true", true}, {"TRUE", true}, {" yes ", true}, {"on", true}};
    for (const auto& c : cases) {
        if (c.value) ::setenv("ENABLE_WORKTREE_ORPHAN_CLEANUP", c.value, 1);
        else ::unsetenv("ENABLE_WORKTREE_ORPHAN_CLEANUP");
        EXPECT_EQ(local_deployment::orphan_cleanup_enabled_from_env(), c.on) << (c.value ? c.value : "unset");
    }
    ::unsetenv("ENABLE_WORKTREE_ORPHAN_CLEANUP");
}

TEST(CleanupSwitches, ArchiveThresholds) {
    using services::config::AutoArchiveAfter;
    EXPECT_EQ(local_deployment::archive_threshold(AutoArchiveAfter::Hours96)->modifier, "-96 hours");
    EXPECT_EQ(local_deployment::archive_threshold(AutoArchiveAfter::Days7)->name, "Days7");
    EXPECT_EQ(local_deployment::archive_threshold(AutoArchiveAfter::Days30)->modifier, "-30 days");
    // Never gives an empty optional and not a very long threshold, so a caller must check before
    // reading the modifier.
    EXPECT_FALSE(local_deployment::archive_threshold(AutoArchiveAfter::Never));
}

}  // namespace
}  // namespace orvanta::testing
