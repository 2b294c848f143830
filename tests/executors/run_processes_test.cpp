// A run of this server ends with whatever it started: what carries its marker, and
// what shed the marker (a cleared environment, a session of its own) but works in
// the run's folder and descends from it. Nothing else in that folder goes with it.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>

#include "executors/process_group.hpp"
#include "support.hpp"
#include "support/wait.hpp"
#include "utils/process.hpp"
#include "utils/shell.hpp"

namespace orvanta::executors {
namespace {

namespace fs = std::filesystem;
using testing::AgentEnv;
using testing::asio::awaitable;
using namespace std::chrono_literals;

bool ended(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

std::optional<pid_t> pid_in(const fs::path& file) {
    std::ifstream in(file);
    long pid = 0;
    if (!(in >> pid) || pid <= 1) return std::nullopt;
    return static_cast<pid_t>(pid);
}

// `sh -c '<what>'` that writes its pid to `<name>.pid` in `pids` and then sleeps.
std::string sleeper(const fs::path& pids, const std::string& name) {
    return "sh -c 'echo $$ > \"" + (pids / (name + ".pid")).string() + "\"; exec sleep 300'";
}

TEST(RunProcesses, TheRunsOwnGoEvenWithoutTheirMarkerAndNothingElseInItsFolder) {
    AgentEnv env;
    ASSERT_TRUE(utils::process::become_child_subreaper());
    const fs::path folder = env.root() / "worktree";
    const fs::path pids = env.root() / "pids";
    fs::create_directories(folder);
    fs::create_directories(pids);
    struct Case {
        const char* name;
        bool ends;
    };
    // Started by the run: with the marker, in a session of its own with a cleared
    // environment (its parent alive, or gone so that it is adopted), one that left the
    // folder while its parent lives (found by its parentage before the leader goes),
    // and an orphan that left the folder (nothing tells whose it is). Started
    // otherwise: a job of another child of the server (a terminal's) and another
    // run's process, both in the same folder.
    const std::vector<Case> cases = {{"marked", true},      {"shed", true},         {"orphaned", true},
                                     {"left", true},        {"elsewhere", false},   {"other-child", false},
                                     {"other-run", false}};
    const std::string run_body =
        sleeper(pids, "marked") + " & setsid env -i " + sleeper(pids, "shed") + " & (setsid env -i " +
        sleeper(pids, "orphaned") + " &) ; (cd / && exec setsid env -i " + sleeper(pids, "left") +
        ") & (cd / && setsid env -i " + sleeper(pids, "elsewhere") + " &) ; exec sleep 300";

    boost::asio::io_context ctx;
    std::map<std::string, pid_t> started;
    std::vector<pid_t> signalled;
    std::optional<ProcessGroupChild> run;
    std::optional<ProcessGroupChild> other_child;
    std::optional<ProcessGroupChild> other_run;
    testing::run(ctx, [&]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto cmd = utils::shell::get_shell_command(run_body);
        cmd.cwd = folder;
        cmd.env.emplace_back(std::string(kExecutionMarkerVar), "run-ending");
        run.emplace(spawn_process_group(ex, cmd, StdinMode::Null));
        auto job = utils::shell::get_shell_command(sleeper(pids, "other-child") + " & wait");
        job.cwd = folder;
        other_child.emplace(utils::process::spawn(ex, job));
        auto beside = utils::shell::get_shell_command("exec " + sleeper(pids, "other-run"));
        beside.cwd = folder;
        beside.env.emplace_back(std::string(kExecutionMarkerVar), "run-beside");
        other_run.emplace(spawn_process_group(ex, beside, StdinMode::Null));
        co_return;
    }());
    for (const auto& c : cases) {
        ASSERT_TRUE(orvanta::testing::wait_until([&] { return pid_in(pids / (std::string(c.name) + ".pid")).has_value(); }, 10s))
            << c.name;
        started[c.name] = *pid_in(pids / (std::string(c.name) + ".pid"));
    }

    InterruptedExecution ending;
    ending.execution_id = "run-ending";
    ending.group_id = run->id();
    ending.worktree = folder;
    const std::vector<ProcessGroupChild::StopStep> steps{{SIGTERM, 300ms}};
    const auto known = descendant_groups(run->id());
    testing::run(ctx, [&]() -> awaitable<void> {
        signalled = co_await end_run_groups(ending, steps, 2000ms, known);
        (void)co_await run->stop_group(steps);
    }());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ends) {
            EXPECT_TRUE(orvanta::testing::wait_until([&] { return ended(started[c.name]); }, 10s));
        } else {
            EXPECT_FALSE(ended(started[c.name]));
            ::kill(started[c.name], SIGKILL);
        }
    }
    (void)utils::process::reap_adopted_orphans();
    testing::run(ctx, [&]() -> awaitable<void> {
        (void)co_await other_child->kill();
        (void)co_await other_run->kill();
    }());
}

}  // namespace
}  // namespace orvanta::executors
