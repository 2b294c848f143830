// The server binary stopped by signal ends everything it started, whatever the run
// did to get away and however impatient the one who stops it: a terminal's row ends
// with its shell, a second signal kills at once what the first was ending gently,
// and a tool that left its session and cleared its environment goes with its run.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>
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

// A Claude Code that answers its start and starts its tool as the case says, each
// tool writing its pid; then it works on (deaf to signals in the "deaf" case).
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
case "$STOP_CASE" in
  shed) (setsid env -i sh -c "echo \$\$ >> '$STOP_PIDS'; exec sleep 314" &) ;;
  deaf) trap '' INT TERM
        sh -c "echo \$\$ >> '$STOP_PIDS'; exec sleep 313" & ;;
  *) sleep 313 &
     echo $! >> "$STOP_PIDS" ;;
esac
while [ ! -s "$STOP_PIDS" ]; do sleep 0.05; done
exec sleep 313 < /dev/null
)SH";

void sh(const std::string& cmd, const fs::path& cwd) {
    utils::process::Command c{"/bin/sh", {"-c", cmd}, cwd, {}};
    const auto r = utils::process::run_capture(c, std::chrono::seconds(60));
    ASSERT_TRUE(r.success()) << cmd << "\n" << r.stderr_bytes;
}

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
    const fs::path repo = env_.root() / "repo";
    fs::create_directories(repo);
    sh("git init -q -b main && git -c user.name=T -c user.email=t@example.com commit -q --allow-empty -m init", repo);
    const fs::path agent = env_.root() / "fake-claude";
    std::ofstream(agent) << kFakeClaude;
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
    vars["STOP_PIDS"] = pids.string();
    vars["STOP_CASE"] = c.tool;
    vars["GIT_AUTHOR_NAME"] = vars["GIT_COMMITTER_NAME"] = "Test";
    vars["GIT_AUTHOR_EMAIL"] = vars["GIT_COMMITTER_EMAIL"] = "test@example.com";
    Child server(ORVANTA_BINARY, vars, env_.root());
    const auto port = wait_server_ready(server, env_.tmp() / "orvanta" / "orvanta.port", 60s);
    ASSERT_TRUE(port) << server.out() << server.err();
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
                               {"dev_script", c.dev_script}})["data"]["id"];
    const Json task = {{"project_id", project},
                       {"title", "Run the tool"},
                       {"workflow_id", "default-auto-workflow"},
                       {"default_executor_profile_id", {{"executor", "CLAUDE_CODE"}}}};
    const auto started = call("POST", "/api/tasks/create-and-start-chat", {{"task", task}, {"base_branch", "main"}});
    const auto chat = started["data"]["chat_id"];
    ASSERT_TRUE(chat.is_string()) << started.dump();
    call("POST", "/api/chats/" + chat.get<std::string>() + "/start-dev-server", Json::object());
    std::size_t rows = 2;
    if (c.terminal) {
        call("POST", "/api/terminals/create", {{"task_id", started["data"]["task_id"]}});
        ++rows;
    }

    const fs::path db_file = env_.data_dir() / "db.sqlite";
    auto running = [&] {
        auto conn = db::sqlite::Connection::open(db_file);
        return conn->query_one<std::int64_t>("SELECT COUNT(*) FROM execution_processes WHERE status = 'running'");
    };
    auto tool_pids = [&] {
        std::ifstream in(pids);
        std::vector<pid_t> out;
        for (pid_t p; in >> p;) out.push_back(p);
        return out;
    };
    ASSERT_TRUE(wait_until([&] { return !tool_pids().empty() && running() >= static_cast<std::int64_t>(rows); }, 60s))
        << server.out();
    const auto tools = tool_pids();

    ::kill(server.pid(), c.second_signal ? SIGINT : SIGTERM);
    if (c.second_signal) {
        std::this_thread::sleep_for(50ms);
        ::kill(server.pid(), SIGINT);
    }
    const int status = server.wait_exit(60s);
    EXPECT_EQ(status, 128 + (c.second_signal ? SIGINT : SIGTERM)) << server.out();

    auto conn = db::sqlite::Connection::open(db_file);
    if (!c.second_signal) {
        // Each row written as ended, the terminal's as its stop writes it.
        EXPECT_EQ(conn->query_one<std::int64_t>("SELECT COUNT(*) FROM execution_processes WHERE status != 'killed'"), 0)
            << server.out();
    }
    EXPECT_GE(conn->query_one<std::int64_t>("SELECT COUNT(*) FROM execution_processes"), static_cast<std::int64_t>(rows));
    for (const auto& id : conn->query_all<std::string>(
             "SELECT lower(substr(hex(id),1,8)||'-'||substr(hex(id),9,4)||'-'||substr(hex(id),13,4)||'-'||"
             "substr(hex(id),17,4)||'-'||substr(hex(id),21)) FROM execution_processes"))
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
