// Ending the process groups that a crashed server left behind: only groups that are
// provably the executions' own, escalating past signals they ignore.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

#include "executors/process_group.hpp"
#include "support.hpp"
#include "utils/shell.hpp"
#include "support/wait.hpp"

namespace orvanta::executors {
namespace {

using testing::AgentEnv;
using testing::asio::awaitable;

bool ended(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A group whose leader starts a second process and then reports "up".
struct Group {
    ProcessGroupChild child;
    pid_t member = -1;
};

awaitable<Group> start_group(std::string body, std::optional<std::string> marker) {
    auto cmd = utils::shell::get_shell_command(body + " & echo $!; echo up; wait");
    if (marker) cmd.env.emplace_back(std::string(kExecutionMarkerVar), *marker);
    auto ex = co_await boost::asio::this_coro::executor;
    Group g{spawn_process_group(ex, cmd, StdinMode::Null)};
    std::string out;
    char buf[128];
    while (out.find("up\n") == std::string::npos) {
        const auto n = co_await g.child.stdout_slot()->async_read_some(boost::asio::buffer(buf),
                                                                       boost::asio::use_awaitable);
        out.append(buf, n);
    }
    g.member = std::stoi(out);
    co_return g;
}

TEST(InterruptedGroups, OnlyTheExecutionsOwnGroupsEndAndIgnoredSignalsAreEscalated) {
    AgentEnv env;
    boost::asio::io_context ctx;
    const std::string deaf = "trap '' INT TERM; sh -c \"trap '' INT TERM; while :; do sleep 0.05; done\"";
    const std::string plain = "sleep 300";
    const std::vector<ProcessGroupChild::StopStep> steps{{SIGINT, std::chrono::milliseconds(300)},
                                                         {SIGTERM, std::chrono::milliseconds(300)}};
    std::vector<pid_t> signalled;
    std::chrono::milliseconds took{};
    std::vector<Group> groups;
    testing::run(ctx, [&]() -> awaitable<void> {
        // 0 carries the marker; 1 and 2 are recorded, with the same and another
        // leader; 3 belongs to an execution that was not interrupted.
        const std::vector<std::pair<std::string, std::optional<std::string>>> specs{
            {deaf, "exec-marked"}, {plain, std::nullopt}, {plain, std::nullopt}, {plain, "exec-elsewhere"}};
        for (const auto& [body, marker] : specs) {
            auto g = co_await start_group(body, marker);
            groups.push_back(std::move(g));
        }

        std::vector<InterruptedExecution> interrupted(3);
        interrupted[0].execution_id = "exec-marked";
        interrupted[1].execution_id = "exec-recorded";
        interrupted[1].group_id = groups[1].child.id();
        interrupted[1].leader = process_identity(groups[1].child.id());
        // The id was handed on to an unrelated process since it was recorded.
        interrupted[2].execution_id = "exec-reused";
        interrupted[2].group_id = groups[2].child.id();
        interrupted[2].leader = "another-boot:12345";
        const auto begin = std::chrono::steady_clock::now();
        signalled = co_await end_interrupted_groups(interrupted, steps, std::chrono::milliseconds(2000));
        took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    }());

    std::sort(signalled.begin(), signalled.end());
    std::vector<pid_t> expected{groups[0].child.id(), groups[1].child.id()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(signalled, expected);
    for (int i : {0, 1}) {
        EXPECT_TRUE(ended(groups[i].child.id())) << i;
        EXPECT_TRUE(orvanta::testing::wait_until([pid = groups[i].member] { return ended(pid); })) << i;
    }
    for (int i : {2, 3}) {
        EXPECT_FALSE(ended(groups[i].child.id())) << i;
        EXPECT_FALSE(ended(groups[i].member)) << i;
    }
    // The deaf group outlived SIGINT and SIGTERM, each given its grace; how soon the
    // kill after them returns is measured by the interrupted groups bench.
    EXPECT_GE(took.count(), 600);
}

constexpr const char* kOwnGroupChild = "ORVANTA_TEST_OWN_GROUP_CHILD";

// Run by the test below in a process group of its own, so that a fault ends only it.
TEST(InterruptedGroups, OwnGroupChild) {
    if (std::getenv(kOwnGroupChild) == nullptr) GTEST_SKIP() << "only run by TheServersOwnGroupIsNeverSignalled";
    // A server started from inside an agent's run carries that run's marker itself.
    ::setenv(std::string(kExecutionMarkerVar).c_str(), "exec-of-an-outer-server", 1);
    boost::asio::io_context ctx;
    std::vector<InterruptedExecution> interrupted(1);
    interrupted[0].execution_id = "exec-of-an-outer-server";
    interrupted[0].group_id = ::getpgrp();
    interrupted[0].leader = process_identity(::getpgrp());
    ASSERT_EQ(::getpgrp(), ::getpid());
    auto signalled = testing::run(ctx, end_interrupted_groups(interrupted));
    EXPECT_TRUE(signalled.empty());
}

TEST(InterruptedGroups, TheServersOwnGroupIsNeverSignalled) {
    ::setenv(kOwnGroupChild, "1", 1);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=InterruptedGroups.OwnGroupChild";
    char* argv[] = {self.data(), filter.data(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t child = -1;
    const int rc = ::posix_spawn(&child, self.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    ::unsetenv(kOwnGroupChild);
    ASSERT_EQ(rc, 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(InterruptedGroups, IdentityNamesTheProcessNotItsId) {
    const auto self = process_identity(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(process_identity(::getpid()), self);
    EXPECT_NE(self->find(':'), std::string::npos);
    EXPECT_FALSE(process_identity(999999999));
}

}  // namespace
}  // namespace orvanta::executors
