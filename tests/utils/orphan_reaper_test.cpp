// The server as its runs' subreaper: an orphan of a child becomes the server's, and
// the orphan reaper reaps it without ever taking the exit of a child it started.

#include "utils/process.hpp"

#include <unistd.h>

#include <fstream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async_test_util.hpp"
#include "support/temp_env.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvanta::utils;
using namespace std::chrono_literals;
using orvanta::testing::read_file;
using orvanta::testing::run_async;
using orvanta::testing::TestEnv;
using orvanta::testing::wait_until;
using process::Command;

struct Stat {
    char state = '?';
    pid_t parent = -1;
};

// Nothing once the process is gone (reaped).
std::optional<Stat> stat_of(pid_t pid) {
    const auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    Stat st;
    long parent = -1;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld", &st.state, &parent) != 2) return std::nullopt;
    st.parent = static_cast<pid_t>(parent);
    return st;
}

TEST(OrphanReaper, AdoptedOrphansAreReapedAndOwnChildrenKeepTheirExit) {
    TestEnv env;
    ASSERT_TRUE(process::become_child_subreaper());
    boost::asio::io_context ctx;
    const fs::path pid_file = env.root() / "orphan.pid";

    // A child that leaves an orphan behind and ends; another that ends with its own code.
    Command leaving{"/bin/sh", {"-c", "sh -c 'echo $$ > \"$1\"; exec sleep 0.3' x \"$0\" & exit 0", pid_file.string()}};
    Command coded{"/bin/sh", {"-c", "exit 7"}};
    auto parent = process::spawn(ctx.get_executor(), leaving);
    auto own = process::spawn(ctx.get_executor(), coded);
    EXPECT_TRUE(process::is_own_child(own.id()));

    ASSERT_TRUE(wait_until([&] { return !read_file(pid_file).empty(); }, 10s));
    const pid_t orphan = static_cast<pid_t>(std::stol(read_file(pid_file)));
    EXPECT_FALSE(process::is_own_child(orphan));
    (void)run_async(ctx, parent.wait_for(10s));
    // Its parent gone, the orphan is ours; once it ends, a zombie until it is reaped.
    ASSERT_TRUE(wait_until([&] { auto st = stat_of(orphan); return st && st->parent == ::getpid(); }, 10s));
    ASSERT_TRUE(wait_until([&] { auto st = stat_of(orphan); return st && st->state == 'Z'; }, 10s));
    ASSERT_TRUE(wait_until([&] { auto st = stat_of(own.id()); return st && st->state == 'Z'; }, 10s));

    EXPECT_EQ(process::reap_adopted_orphans(), 1u);
    EXPECT_FALSE(stat_of(orphan).has_value());
    // The child we started is left for its own wait, which still gets its code.
    ASSERT_TRUE(stat_of(own.id()).has_value());
    const auto status = own.try_wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 7);
    EXPECT_FALSE(process::is_own_child(own.id()));
    EXPECT_EQ(process::reap_adopted_orphans(), 0u);
}

TEST(OrphanReaper, ADisownedChildIsReapedOnceItEnds) {
    ASSERT_TRUE(process::become_child_subreaper());
    boost::asio::io_context ctx;
    Command quick{"/bin/sh", {"-c", "exit 0"}};
    auto child = process::spawn(ctx.get_executor(), quick);
    const pid_t pid = child.id();
    child.disown();
    EXPECT_FALSE(process::is_own_child(pid));
    ASSERT_TRUE(wait_until([&] { auto st = stat_of(pid); return st && st->state == 'Z'; }, 10s));
    EXPECT_EQ(process::reap_adopted_orphans(), 1u);
    EXPECT_FALSE(stat_of(pid).has_value());
}

}  // namespace
