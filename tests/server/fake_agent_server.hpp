#pragma once

// The server binary as a user runs it, on a repository of its own, with a fake Claude
// Code as the agent of every task: for the tests that stop it by signal while runs go on.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "support/child.hpp"
#include "support/fake_claude.hpp"
#include "support/http_client.hpp"
#include "support/temp_env.hpp"
#include "utils/process.hpp"

namespace orvanta::testing {

/// What every fake agent does first: it answers its start-up requests, takes the
/// user's message and says it has begun. The tool part of each test follows; it finds
/// the file its tools write their pids to in STOP_PIDS.
inline const std::string kFakeAgentStart = claude_script("#!/bin/bash\n", R"SH(
printf '{"type":"system","subtype":"init","session_id":"s","cwd":"%s","tools":[],"model":"fake"}\n' "$PWD"
)SH");

class FakeAgentServer {
public:
    using Json = nlohmann::json;

    /// Writes the repository, the agent (kFakeAgentStart, then `tool`) and its profile
    /// into `env`; `vars` go to the server's environment on top of the test's own.
    FakeAgentServer(const TestEnv& env, const std::string& tool, const std::map<std::string, std::string>& vars = {})
        : env_(env), repo_(env.root() / "repo"), pids_(env.root() / "tool-pids") {
        std::filesystem::create_directories(repo_);
        sh("git init -q -b main && git -c user.name=T -c user.email=t@example.com commit -q --allow-empty -m init");
        const auto agent = env.root() / "fake-claude";
        std::ofstream(agent) << kFakeAgentStart << tool;
        std::filesystem::permissions(agent, std::filesystem::perms::owner_all);
        std::filesystem::create_directories(env.data_dir());
        std::ofstream(env.data_dir() / "profiles.json")
            << Json{{"executors",
                     {{"CLAUDE_CODE",
                       {{"DEFAULT",
                         {{"CLAUDE_CODE",
                           {{"base_command_override", agent.string()}, {"dangerously_skip_permissions", true}}}}}}}}}}
                   .dump();
        vars_ = env.vars();
        vars_["DISABLE_BROWSER_OPEN"] = "true";
        vars_["NO_COLOR"] = "1";
        vars_["BACKEND_PORT"] = "\x01unset";
        vars_["HOST"] = "\x01unset";
        vars_["SHELL"] = "/bin/bash";
        vars_["STOP_PIDS"] = pids_.string();
        vars_["GIT_AUTHOR_NAME"] = vars_["GIT_COMMITTER_NAME"] = "Test";
        vars_["GIT_AUTHOR_EMAIL"] = vars_["GIT_COMMITTER_EMAIL"] = "test@example.com";
        for (const auto& [k, v] : vars) vars_[k] = v;
    }

    /// Starts the server; false (and the test failed, with its output) when it never served.
    bool start() {
        server_.emplace(ORVANTA_BINARY, vars_, env_.root());
        port_ = wait_server_ready(*server_, env_.tmp() / "orvanta" / "orvanta.port", std::chrono::seconds(60));
        if (!port_) ADD_FAILURE() << server_->out() << server_->err();
        return port_.has_value();
    }

    Child& server() { return *server_; }

    /// A request whose answer must be 200; its JSON body.
    Json call(const std::string& method, const std::string& target, const Json& body) const {
        const auto reply = http_request(*port_, method, target, body.dump(), "Content-Type: application/json\r\n");
        EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
        return Json::parse(reply.body, nullptr, false);
    }

    /// A project on the repository with `dev_script`, and a task on it whose chat starts
    /// the agent; the answer's data (task_id, chat_id), or null when it started none.
    Json start_task(const std::string& dev_script) const {
        const auto project = call("POST", "/api/projects",
                                  {{"name", "demo"},
                                   {"icon", "x"},
                                   {"git_repo_path", repo_.string()},
                                   {"use_existing_repo", true},
                                   {"dev_script", dev_script}})["data"]["id"];
        const Json task = {{"project_id", project},
                           {"title", "Run the tool"},
                           {"workflow_id", "default-auto-workflow"},
                           {"default_executor_profile_id", {{"executor", "CLAUDE_CODE"}}}};
        const auto started = call("POST", "/api/tasks/create-and-start-chat", {{"task", task}, {"base_branch", "main"}});
        EXPECT_TRUE(started["data"]["chat_id"].is_string()) << started.dump();
        return started["data"];
    }

    void start_dev_server(const std::string& chat_id) const {
        call("POST", "/api/chats/" + chat_id + "/start-dev-server", Json::object());
    }

    std::filesystem::path db_file() const { return env_.data_dir() / "db.sqlite"; }

    /// Rows of running processes.
    std::int64_t running() const {
        auto c = db::sqlite::Connection::open(db_file());
        return c->query_one<std::int64_t>("SELECT COUNT(*) FROM execution_processes WHERE status = 'running'");
    }

    /// Every process row's id, as its marker writes it.
    std::vector<std::string> execution_ids() const {
        auto c = db::sqlite::Connection::open(db_file());
        return c->query_all<std::string>(
            "SELECT lower(substr(hex(id),1,8)||'-'||substr(hex(id),9,4)||'-'||substr(hex(id),13,4)||'-'||"
            "substr(hex(id),17,4)||'-'||substr(hex(id),21)) FROM execution_processes");
    }

    /// The pids the agent's tools wrote.
    std::vector<pid_t> tool_pids() const {
        std::ifstream in(pids_);
        std::vector<pid_t> out;
        for (pid_t p; in >> p;) out.push_back(p);
        return out;
    }

private:
    void sh(const std::string& cmd) const {
        utils::process::Command c{"/bin/sh", {"-c", cmd}, repo_, {}};
        const auto r = utils::process::run_capture(c, std::chrono::seconds(60));
        ASSERT_TRUE(r.success()) << cmd << "\n" << r.stderr_bytes;
    }

    const TestEnv& env_;
    std::filesystem::path repo_;
    std::filesystem::path pids_;
    std::map<std::string, std::string> vars_;
    std::optional<Child> server_;
    std::optional<std::uint16_t> port_;
};

}  // namespace orvanta::testing
