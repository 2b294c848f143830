// Stopping a running process group.

#include "local_deployment/fixture.hpp"

#include <csignal>

#include "deployment/container_error.hpp"
#include "support/marked_processes.hpp"
#include "support/wait.hpp"

namespace orvanta::testing {
namespace {

using models::ExecutionProcessRunReason;
using models::ExecutionProcessStatus;

class StopTest : public DeploymentFixture {};

// Gone, or a zombie nobody reaped yet: either way it no longer runs.
bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

std::vector<pid_t> read_pids(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<pid_t> out;
    pid_t p;
    while (in >> p) out.push_back(p);
    return out;
}

TEST_F(StopTest, ChildIgnoringSigintAndSigtermIsKilledAfterTheGracePeriods) {
    start({}, [] {
        auto t = fast_timings();
        t.signal_grace = std::chrono::milliseconds(2000);  // the real grace: the timing is what is tested
        return t;
    }());
    auto task = make_task(make_project());
    auto chat = chat_with_worktree(task);
    const auto pids = env_.root() / "pids";
    const auto signals = env_.root() / "signals";
    // The shell notes each signal and goes on; the job beside it ignores both.
    auto p = loop_.run(container().start_execution(
        chat,
        script("trap 'echo INT >> " + signals.string() + "' INT\n"
               "trap 'echo TERM >> " + signals.string() + "' TERM\n"
               "(trap '' INT TERM; sleep 300) &\n"
               "echo $$ >> " + pids.string() + "\n"
               "echo $! >> " + pids.string() + "\n"
               "echo ready\n"
               "while true; do sleep 0.1; done\n"),
        ExecutionProcessRunReason::DevServer));
    ASSERT_TRUE(wait_until([&] { return read_pids(pids).size() == 2; }));
    auto store = loop_.run(container().msg_store_for_execution(p.id));
    ASSERT_TRUE(store);
    auto live = store->history_plus_stream();

    const pid_t group = ::getpgid(read_pids(pids).at(0));
    ASSERT_GT(group, 0);
    const auto before = std::chrono::steady_clock::now();
    auto stopping = std::async(std::launch::async, [&] { loop_.run(container().stop_execution(p)); });
    // While the group still runs, the row does not claim it was killed.
    EXPECT_TRUE(wait_until([&] { return read_file(signals).find("INT") != std::string::npos; }));
    EXPECT_EQ(process(p.id)->status, ExecutionProcessStatus::Running);
    stopping.get();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, std::chrono::milliseconds(3900));  // SIGINT and SIGTERM each had their 2 seconds

    // The group would run on for 300 s: it was killed, the shell and the job that
    // ignored both signals alike, and the group is empty.
    for (pid_t pid : read_pids(pids)) EXPECT_TRUE(wait_until([&] { return process_gone(pid); })) << pid;
    EXPECT_TRUE(wait_until([&] { return group_ended(group); }));
    auto row = *process(p.id);
    EXPECT_EQ(row.status, ExecutionProcessStatus::Killed);
    EXPECT_FALSE(row.exit_code);
    EXPECT_TRUE(row.completed_at);

    // The live stream saw the end marker.
    bool finished = false;
    while (!finished) {
        auto item = loop_.run(live.next(), std::chrono::seconds(10));
        if (!item) break;
        finished = item->ok() && item->value().is<utils::log_msg::Finished>();
    }
    EXPECT_TRUE(finished);

    // The exit monitor that follows leaves the stop's status alone.
    // The stop lets go of the child before the monitor ends, and nothing the monitor
    // leaves behind shows that it has: watch the row for a while.
    EXPECT_TRUE(wait_until([&] { return loop_.run(container().children().size()) == 0; }));
    EXPECT_TRUE(holds_for([&] { return process(p.id)->status == ExecutionProcessStatus::Killed; },
                          std::chrono::milliseconds(300)));
}

// An agent's tool may start a session of its own, out of the group's reach: it still
// carries the execution's marker, and the stop ends it before the row says "killed".
TEST_F(StopTest, AProcessInASessionOfItsOwnEndsWithTheStop) {
    start();
    auto task = make_task(make_project());
    auto chat = chat_with_worktree(task);
    const auto pids = env_.root() / "pids";
    auto p = loop_.run(container().start_execution(
        chat,
        script("setsid sh -c 'echo $$ >> " + pids.string() + "; exec sleep 313' &\n"
               "while true; do sleep 0.1; done\n"),
        ExecutionProcessRunReason::DevServer));
    ASSERT_TRUE(wait_until([&] { return read_pids(pids).size() == 1; }));
    const pid_t escaped = read_pids(pids).at(0);
    ASSERT_NE(::getpgid(escaped), ::getpgid(::getpid()));

    loop_.run(container().stop_execution(p));
    EXPECT_TRUE(process_ended(escaped));
    EXPECT_EQ(marked_processes(p.id.to_string()), std::vector<pid_t>{});
    EXPECT_EQ(process(p.id)->status, ExecutionProcessStatus::Killed);
}

TEST_F(StopTest, ObedientChildStopsAtOnce) {
    start();
    auto task = make_task(make_project());
    auto chat = chat_with_worktree(task);
    // The child notes each signal it gets; the first one ends it.
    const auto signals = env_.root() / "signals";
    auto p = loop_.run(container().start_execution(
        chat,
        script("trap 'echo INT >> " + signals.string() + "; exit 130' INT\n"
               "trap 'echo TERM >> " + signals.string() + "; exit 143' TERM\n"
               "echo hi; sleep 300\n"),
        ExecutionProcessRunReason::DevServer));
    ASSERT_TRUE(wait_until([&] { return stored_stdout(p.id).find("hi") != std::string::npos; }));
    loop_.run(container().stop_execution(p));
    // Stopped at the first step: SIGINT alone, no escalation after it.
    EXPECT_EQ(read_file(signals), "INT\n");
    EXPECT_EQ(process(p.id)->status, ExecutionProcessStatus::Killed);
    EXPECT_FALSE(loop_.run(deployment_->msg_stores()->contains(p.id)));
}

TEST_F(StopTest, StoppingAnEndedProcessIsNotFound) {
    start();
    auto task = make_task(make_project());
    auto chat = chat_with_worktree(task);
    auto p = loop_.run(container().start_execution(chat, script("true"), ExecutionProcessRunReason::DevServer));
    wait_finished(p.id);
    wait_released(p.id);
    ASSERT_TRUE(wait_until([&] { return loop_.run(container().children().size()) == 0; }));
    try {
        loop_.run(container().stop_execution(p));
        FAIL() << "expected an error";
    } catch (const deployment::ContainerError& e) {
        EXPECT_STREQ(e.what(), "Child process not found for execution");
    }
    EXPECT_EQ(process(p.id)->status, ExecutionProcessStatus::Completed);
}

TEST_F(StopTest, TryStopStopsEveryRunningProcessOfTheChat) {
    start();
    auto task = make_task(make_project());
    auto chat = chat_with_worktree(task);
    auto a = loop_.run(container().start_execution(chat, script("sleep 300"), ExecutionProcessRunReason::DevServer));
    auto b = loop_.run(container().start_execution(chat, script("sleep 300"), ExecutionProcessRunReason::DevServer));
    EXPECT_TRUE(loop_.run(container().has_running_processes(task.id)));
    loop_.run(container().try_stop(chat));
    EXPECT_EQ(process(a.id)->status, ExecutionProcessStatus::Killed);
    EXPECT_EQ(process(b.id)->status, ExecutionProcessStatus::Killed);
    EXPECT_FALSE(loop_.run(container().has_running_processes(task.id)));
}

}  // namespace
}  // namespace orvanta::testing
