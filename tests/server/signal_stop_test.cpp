// The server binary stopped by SIGTERM or SIGINT while an agent's tool and a dev server
// run: once it has exited nothing that carries a run's marker is left, and every row
// has ended with a line saying the server was stopped while it ran.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iostream>
#include <vector>

#include "fake_agent_server.hpp"
#include "support/marked_processes.hpp"
#include "support/wait.hpp"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;

// After its start the agent announces a tool and starts it: one sleep in its own group,
// one in a session of its own; then it works on, deaf to its input.
constexpr const char* kTool = R"SH(printf '{"type":"assistant","message":{"id":"m","type":"message","role":"assistant","model":"fake","content":[{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"sleep 313"}}]},"session_id":"s"}\n'
sleep 313 &
echo $! >> "$STOP_PIDS"
setsid sh -c 'echo $$ >> "$STOP_PIDS"; exec sleep 313' &
while [ "$(wc -l < "$STOP_PIDS" 2>/dev/null || echo 0)" -lt 2 ]; do sleep 0.05; done
exec sleep 313 < /dev/null
)SH";

struct StopRun {
    double seconds = 0;  // from the signal to the server's exit
};

class SignalStop : public ::testing::TestWithParam<int> {
protected:
    StopRun stop_with(int sig) {
        StopRun result;
        FakeAgentServer run(env_, kTool);
        if (!run.start()) return result;
        const auto started = run.start_task("sleep 300");
        if (!started["chat_id"].is_string()) return result;
        run.start_dev_server(started["chat_id"].get<std::string>());

        EXPECT_TRUE(wait_until([&] { return run.tool_pids().size() >= 2 && run.running() >= 2; }, 60s))
            << run.server().out();
        const auto tools = run.tool_pids();

        const auto signalled = std::chrono::steady_clock::now();
        ::kill(run.server().pid(), sig);
        const int status = run.server().wait_exit(60s);
        result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        EXPECT_EQ(status, 128 + sig) << run.server().out();

        auto c = db::sqlite::Connection::open(run.db_file());
        EXPECT_GE(c->query_one<std::int64_t>("SELECT COUNT(*) FROM execution_processes"), 2);
        EXPECT_EQ(c->query_one<std::int64_t>("SELECT COUNT(*) FROM execution_processes WHERE status = 'running'"), 0);
        EXPECT_EQ(c->query_one<std::int64_t>("SELECT COUNT(*) FROM execution_processes WHERE status != 'killed'"), 0);
        EXPECT_EQ(c->query_one<std::int64_t>("SELECT COUNT(*) FROM execution_processes p WHERE NOT EXISTS (SELECT 1 "
                                             "FROM execution_process_logs l WHERE l.execution_id = p.id AND l.logs "
                                             "LIKE '%The server was stopped while this ran%')"),
                  0)
            << run.server().out();
        for (const auto& id : run.execution_ids()) EXPECT_EQ(marked_processes(id), std::vector<pid_t>{}) << id;
        for (const pid_t pid : tools) EXPECT_TRUE(process_ended(pid)) << "tool " << pid << " outlived the server";
        return result;
    }

    TestEnv env_;
};

std::vector<double>& stop_times() {
    static std::vector<double> times;
    return times;
}

TEST_P(SignalStop, EndsEveryRunBeforeItExits) {
    const StopRun run = stop_with(GetParam());
    stop_times().push_back(run.seconds);
    auto times = stop_times();
    std::sort(times.begin(), times.end());
    std::cout << "signal to exit: min " << times.front() << " s, median " << times[times.size() / 2] << " s, max "
              << times.back() << " s over " << times.size() << " stop(s)\n";
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalStop, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM ? "Sigterm" : "Sigint");
                         });

}  // namespace
}  // namespace orvanta::testing
