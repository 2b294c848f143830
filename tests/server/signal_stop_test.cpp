// The server binary stopped by SIGTERM or SIGINT while an agent's tool and a dev server
// run: once it has exited nothing that carries a run's marker is left, and every row
// has ended with a line saying the server was stopped while it ran.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "support/child.hpp"
#include "support/http_client.hpp"
#include "support/marked_processes.hpp"
#include "support/temp_env.hpp"
#include "support/wait.hpp"
#include "utils/process.hpp"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// A Claude Code that answers its start, announces a tool and starts it: one sleep in
// its own group, one in a session of its own; then it works on, deaf to its input.
constexpr const char* kFakeClaude = R"SH(#!/bin/bash
while IFS= read -r line; do
  case "$line" in
    *'"type":"control_request"'*)
      id=$(printf '%s' "$line" | sed -n 's/.*"request_id":"\([^"]*\)".*/\1/p')
      printf '{"type":"control_response","response":{"subtype":"success","request_id":"%s","response":{}}}\n' "$id" ;;
    *'"type":"user"'*) break ;;
  esac
done
printf '{"type":"system","subtype":"init","session_id":"s","cwd":"%s","tools":[],"model":"fake"}\n' "$PWD"
printf '{"type":"assistant","message":{"id":"m","type":"message","role":"assistant","model":"fake","content":[{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"sleep 313"}}]},"session_id":"s"}\n'
sleep 313 &
echo $! >> "$SIGNAL_STOP_PIDS"
setsid sh -c 'echo $$ >> "$SIGNAL_STOP_PIDS"; exec sleep 313' &
while [ "$(wc -l < "$SIGNAL_STOP_PIDS" 2>/dev/null || echo 0)" -lt 2 ]; do sleep 0.05; done
exec sleep 313 < /dev/null
)SH";

void sh(const std::string& cmd, const fs::path& cwd) {
    utils::process::Command c{"/bin/sh", {"-c", cmd}, cwd, {}};
    const auto r = utils::process::run_capture(c, std::chrono::seconds(60));
    ASSERT_TRUE(r.success()) << cmd << "\n" << r.stderr_bytes;
}

struct StopRun {
    double seconds = 0;  // from the signal to the server's exit
};

class SignalStop : public ::testing::TestWithParam<int> {
protected:
    StopRun stop_with(int sig) {
        StopRun result;
        const fs::path repo = env_.root() / "repo";
        fs::create_directories(repo);
        sh("git init -q -b main && git -c user.name=T -c user.email=t@example.com commit -q --allow-empty -m init",
           repo);
        const fs::path agent = env_.root() / "fake-claude";
        {
            std::ofstream(agent) << kFakeClaude;
        }
        fs::permissions(agent, fs::perms::owner_all);
        fs::create_directories(env_.data_dir());
        std::ofstream(env_.data_dir() / "profiles.json")
            << Json{{"executors",
                     {{"CLAUDE_CODE",
                       {{"DEFAULT",
                         {{"CLAUDE_CODE",
                           {{"base_command_override", agent.string()}, {"dangerously_skip_permissions", true}}}}}}}}}}
                   .dump();
        const fs::path pids = env_.root() / "tool-pids";
        auto vars = env_.vars();
        vars["DISABLE_BROWSER_OPEN"] = "true";
        vars["NO_COLOR"] = "1";
        vars["BACKEND_PORT"] = "\x01unset";
        vars["HOST"] = "\x01unset";
        vars["SHELL"] = "/bin/bash";
        vars["SIGNAL_STOP_PIDS"] = pids.string();
        vars["GIT_AUTHOR_NAME"] = vars["GIT_COMMITTER_NAME"] = "Test";
        vars["GIT_AUTHOR_EMAIL"] = vars["GIT_COMMITTER_EMAIL"] = "test@example.com";
        Child server(ORVANTA_BINARY, vars, env_.root());
        const auto port = wait_server_ready(server, env_.tmp() / "orvanta" / "orvanta.port", 60s);
        if (!port) {
            ADD_FAILURE() << server.out() << server.err();
            return result;
        }
        auto call = [&](const std::string& method, const std::string& target, const Json& body) {
            const auto reply = http_request(*port, method, target, body.dump(), "Content-Type: application/json\r\n");
            EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
            return Json::parse(reply.body, nullptr, false);
        };
        const auto project = call("POST", "/api/projects",
                                  {{"name", "demo"},
                                   {"icon", "x"},
                                   {"git_repo_path", repo.string()},
                                   {"use_existing_repo", true},
                                   {"dev_script", "sleep 300"}})["data"]["id"];
        const Json task = {{"project_id", project},
                           {"title", "Run the tool"},
                           {"workflow_id", "default-auto-workflow"},
                           {"default_executor_profile_id", {{"executor", "CLAUDE_CODE"}}}};
        const auto chat =
            call("POST", "/api/tasks/create-and-start-chat", {{"task", task}, {"base_branch", "main"}})["data"]["chat_id"];
        if (!chat.is_string()) {
            ADD_FAILURE() << "no chat";
            return result;
        }
        call("POST", "/api/chats/" + chat.get<std::string>() + "/start-dev-server", Json::object());

        const fs::path db_file = env_.data_dir() / "db.sqlite";
        auto running = [&] {
            auto c = db::sqlite::Connection::open(db_file);
            return c->query_all<std::string>("SELECT lower(hex(id)) FROM execution_processes WHERE status = 'running'");
        };
        auto tool_pids = [&] {
            std::ifstream in(pids);
            std::vector<pid_t> out;
            for (pid_t p; in >> p;) out.push_back(p);
            return out;
        };
        EXPECT_TRUE(wait_until([&] { return tool_pids().size() >= 2 && running().size() >= 2; }, 60s))
            << server.out();
        const auto tools = tool_pids();

        const auto signalled = std::chrono::steady_clock::now();
        ::kill(server.pid(), sig);
        const int status = server.wait_exit(60s);
        result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        EXPECT_EQ(status, 128 + sig) << server.out();

        auto c = db::sqlite::Connection::open(db_file);
        EXPECT_GE(c->query_one<std::int64_t>("SELECT COUNT(*) FROM execution_processes"), 2);
        EXPECT_EQ(c->query_one<std::int64_t>("SELECT COUNT(*) FROM execution_processes WHERE status = 'running'"), 0);
        EXPECT_EQ(c->query_one<std::int64_t>("SELECT COUNT(*) FROM execution_processes WHERE status != 'killed'"), 0);
        EXPECT_EQ(c->query_one<std::int64_t>("SELECT COUNT(*) FROM execution_processes p WHERE NOT EXISTS (SELECT 1 "
                                             "FROM execution_process_logs l WHERE l.execution_id = p.id AND l.logs "
                                             "LIKE '%The server was stopped while this ran%')"),
                  0)
            << server.out();
        for (const auto& id : c->query_all<std::string>(
                 "SELECT lower(substr(hex(id),1,8)||'-'||substr(hex(id),9,4)||'-'||substr(hex(id),13,4)||'-'||"
                 "substr(hex(id),17,4)||'-'||substr(hex(id),21)) FROM execution_processes"))
            EXPECT_EQ(marked_processes(id), std::vector<pid_t>{}) << id;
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
