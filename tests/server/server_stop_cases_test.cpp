// The server binary stopped by signal ends everything it started, whatever the run
// did to get away and however impatient the one who stops it: a terminal's row ends
// with its shell, a second signal kills at once what the first was ending gently,
// and a tool that left its session and cleared its environment goes with its run.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "fake_agent_server.hpp"
#include "support/marked_processes.hpp"
#include "support/wait.hpp"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;

// After its start the agent starts its tool as the case says, each tool writing its
// pid; then it works on (deaf to signals in the "deaf" case).
constexpr const char* kTool = R"SH(case "$STOP_CASE" in
  shed) (setsid env -i sh -c "echo \$\$ >> '$STOP_PIDS'; exec sleep 314" &) ;;
  deaf) trap '' INT TERM
        sh -c "echo \$\$ >> '$STOP_PIDS'; exec sleep 313" & ;;
  *) sleep 313 &
     echo $! >> "$STOP_PIDS" ;;
esac
while [ ! -s "$STOP_PIDS" ]; do sleep 0.05; done
exec sleep 313 < /dev/null
)SH";

struct Case {
    const char* name;
    const char* tool;       // how the agent starts its tool
    const char* dev_script; // the dev server beside it
    bool terminal;          // a terminal is open too
    bool second_signal;     // Ctrl-C twice, 50 ms apart
};

class ServerStop : public ::testing::TestWithParam<Case> {
protected:
    TestEnv env_;
};

TEST_P(ServerStop, NothingItStartedOutlivesItAndEveryRowEnds) {
    const Case c = GetParam();
    FakeAgentServer run(env_, kTool, {{"STOP_CASE", c.tool}});
    ASSERT_TRUE(run.start());
    const auto started = run.start_task(c.dev_script);
    ASSERT_TRUE(started["chat_id"].is_string());
    run.start_dev_server(started["chat_id"].get<std::string>());
    std::int64_t rows = 2;
    if (c.terminal) {
        run.call("POST", "/api/terminals/create", {{"task_id", started["task_id"]}});
        ++rows;
    }
    ASSERT_TRUE(wait_until([&] { return !run.tool_pids().empty() && run.running() >= rows; }, 60s))
        << run.server().out();
    const auto tools = run.tool_pids();
    Child& server = run.server();

    ::kill(server.pid(), c.second_signal ? SIGINT : SIGTERM);
    if (c.second_signal) {
        std::this_thread::sleep_for(50ms);
        ::kill(server.pid(), SIGINT);
    }
    const int status = server.wait_exit(60s);
    EXPECT_EQ(status, 128 + (c.second_signal ? SIGINT : SIGTERM)) << server.out();

    auto conn = db::sqlite::Connection::open(run.db_file());
    if (!c.second_signal) {
        // Each row written as ended, the terminal's as its stop writes it.
        EXPECT_EQ(conn->query_one<std::int64_t>("SELECT COUNT(*) FROM execution_processes WHERE status != 'killed'"), 0)
            << server.out();
    }
    EXPECT_GE(conn->query_one<std::int64_t>("SELECT COUNT(*) FROM execution_processes"), rows);
    for (const auto& id : run.execution_ids())
        EXPECT_TRUE(wait_until([&] { return marked_processes(id).empty(); }, 10s)) << id;
    for (const pid_t pid : tools) {
        EXPECT_TRUE(wait_until([&] { return process_ended(pid); }, 10s)) << "tool " << pid << " outlived the server";
        if (!process_ended(pid)) ::kill(pid, SIGKILL);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerStop,
    ::testing::Values(Case{"TerminalRowEnds", "plain", "sleep 300", true, false},
                      Case{"SecondSignalSkipsTheGracesNotTheKilling", "deaf", "trap '' INT TERM; sleep 300", true, true},
                      Case{"ToolThatLeftItsSessionAndEnvironment", "shed", "sleep 300", false, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvanta::testing
