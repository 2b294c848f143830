#pragma once

// The server's routes over a real deployment, for the tests that run an agent program
// itself offline against tests/support/model_api_stand_in.hpp: start a task, follow up
// on its chat, read the conversation over the normalized-log WebSocket, stop a turn and
// look in /proc for what is left of it.

#include <dirent.h>

#include <fstream>
#include <set>

#include "server/route_fixture.hpp"
#include "db/models/executor_session.hpp"
#include "executors/logs/patch.hpp"
#include "executors/process_group.hpp"
#include "support/model_api_stand_in.hpp"

namespace orvanta::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// The one-step workflow of these tests: the agent's first turn is the whole task.
inline constexpr const char* kOneStepWorkflow = "# Feature\n\n## Workflow Steps\n\n### [ ] Step: Build\nBuild it.\n";

/// The processes whose environment carries `execution_id` as the execution's marker,
/// each with its command line (arguments joined by blanks).
inline std::vector<std::pair<pid_t, std::string>> processes_of_execution(const std::string& execution_id) {
    std::vector<std::pair<pid_t, std::string>> out;
    const std::string marker = std::string(executors::kExecutionMarkerVar) + "=" + execution_id;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return out;
    while (auto* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        std::ifstream env("/proc/" + name + "/environ", std::ios::binary);
        bool carries = false;
        for (std::string entry; std::getline(env, entry, '\0');) carries = carries || entry == marker;
        if (!carries || !process_alive(pid)) continue;
        std::ifstream cmd("/proc/" + name + "/cmdline", std::ios::binary);
        std::string line;
        for (std::string arg; std::getline(cmd, arg, '\0');) line += (line.empty() ? "" : " ") + arg;
        out.emplace_back(pid, line);
    }
    ::closedir(dir);
    return out;
}

inline std::string describe_processes(const std::vector<std::pair<pid_t, std::string>>& processes) {
    std::string out;
    for (const auto& [pid, cmd] : processes) out += std::to_string(pid) + " " + cmd + "\n";
    return out;
}

class AgentItselfRoute : public DeploymentFixture {
protected:
    struct Started {
        Uuid task_id;
        Uuid chat_id;
        Uuid process_id;
    };

    /// After DeploymentFixture::SetUp and the agent's own environment: the profile
    /// `agent`/DEFAULT with `settings`, the deployment and the router on a port.
    void start_server(const std::string& agent, const Json& settings) {
        agent_ = agent;
        utils::port_file::write_port_file_sync(1);
        Json profiles = {{"executors", {{agent, {{"DEFAULT", {{agent, settings}}}}}}}};
        write_file(env_.data_dir() / "profiles.json", profiles.dump());
        executors::ExecutorConfigs::reload();
        deployment::DeploymentHooks hooks;
        hooks.events = std::make_shared<local_deployment::EventServiceWiring>(loop_.executor());
        start(hooks);
        loop_.run(models::Workflow::upsert_default(pool(), "one-step", "One step", kOneStepWorkflow));
        server::routes::RouterContext context;
        context.web_assets = [](std::string_view) { return std::optional<server::routes::WebAsset>(); };
        context.deployment = deployment_;
        port_ = serve_on_loopback(loop_.executor(), server::routes::router(context));
        const Json body = {{"name", "demo"}, {"icon", "x"}, {"git_repo_path", repo_.string()}, {"use_existing_repo", true}};
        auto created = call("POST", "/api/projects", body.dump());
        ASSERT_EQ(created.status, 200) << created.body;
        project_id_ = uuid_of(body_of(created)["data"]["id"].get<std::string>());
        started_ = true;
    }
    /// Sets an environment variable of the server (and so of the agent) for this test.
    void set_env(const std::string& name, const std::string& value) {
        if (!saved_env_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    void TearDown() override {
        for (const auto& [k, v] : saved_env_) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
        if (!started_) return;
        // A run a failed check left going ends here, before the deployment goes.
        if (deployment_)
            for (const auto& c : loop_.run(models::Chat::find_by_task_id(pool(), last_task_)))
                for (const auto& p : loop_.run(models::ExecutionProcess::find_by_chat_id(pool(), c.id, false)))
                    if (p.status == models::ExecutionProcessStatus::Running)
                        (void)call("POST", "/api/execution-processes/" + p.id.to_string() + "/stop");
        DeploymentFixture::TearDown();
        std::filesystem::remove(env_.data_dir() / "profiles.json");
        executors::ExecutorConfigs::reload();
    }

    HttpReply call(const std::string& method, const std::string& target, const std::string& body = {}) {
        const std::string headers = body.empty() ? "" : "Content-Type: application/json\r\n";
        return http_request(port_, method, target, body, headers);
    }
    static Json body_of(const HttpReply& reply) { return Json::parse(reply.body, nullptr, false); }

    /// Creates a task titled `title` with this agent and waits for its agent's turn.
    Started start_task(const std::string& title) {
        Json task = {{"project_id", project_id_.to_string()},
                     {"title", title},
                     {"workflow_id", "one-step"},
                     {"default_executor_profile_id", {{"executor", agent_}}}};
        auto reply = call("POST", "/api/tasks/create-and-start-chat", Json{{"task", task}, {"base_branch", "main"}}.dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        Started s{uuid_of(body_of(reply)["data"]["task_id"].get<std::string>()), Uuid(), Uuid()};
        last_task_ = s.task_id;
        bool found = false;
        EXPECT_TRUE(eventually(
            [&] {
                for (const auto& c : loop_.run(models::Chat::find_by_task_id(pool(), s.task_id)))
                    for (const auto& p : loop_.run(models::ExecutionProcess::find_by_chat_id(pool(), c.id, false)))
                        if (p.run_reason == models::ExecutionProcessRunReason::CodingAgent) {
                            s.chat_id = c.id;
                            s.process_id = p.id;
                            found = true;
                        }
                return found;
            },
            60s))
            << "no agent turn started";
        return s;
    }

    /// Sends a follow-up on the chat; gives its process.
    Uuid follow_up(const Uuid& chat, const std::string& prompt) {
        auto reply = call("POST", "/api/chats/" + chat.to_string() + "/follow-up", Json{{"prompt", prompt}}.dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        const Json id = body_of(reply)["data"]["id"];
        return id.is_string() ? uuid_of(id.get<std::string>()) : Uuid();
    }

    fs::path worktree_of(const Uuid& chat) {
        const auto c = loop_.run(models::Chat::find_by_id(pool(), chat));
        return c && c->container_ref ? fs::path(*c->container_ref) : fs::path();
    }

    std::optional<std::string> session_of(const Uuid& process) {
        auto s = loop_.run(models::ExecutorSession::find_by_execution_process_id(pool(), process));
        return s ? s->session_id : std::nullopt;
    }

    /// The conversation a client of the normalized-log WebSocket ends up with: every
    /// entry in its latest form, in order.
    std::vector<Json> ws_conversation(const Uuid& process) {
        WsClient ws(port_, "/api/execution-processes/" + process.to_string() + "/normalized-logs/ws");
        EXPECT_NE(ws.head().find(" 101 "), std::string::npos) << ws.head();
        Json doc = {{"entries", Json::array()}};
        while (auto text = ws.next_text()) {
            const Json frame = Json::parse(*text, nullptr, false);
            if (frame == Json{{"finished", true}}) break;
            if (!frame.contains("JsonPatch")) continue;
            try {
                doc = doc.patch(frame["JsonPatch"]);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "a frame does not apply: " << *text << ": " << e.what();
                break;
            }
        }
        std::vector<Json> out;
        for (const auto& e : doc["entries"]) out.push_back(e);
        return out;
    }

    /// The normalized entries (type "NORMALIZED_ENTRY") of a conversation.
    static std::vector<Json> normalized(const std::vector<Json>& conversation) {
        std::vector<Json> out;
        for (const auto& e : conversation)
            if (e.value("type", "") == "NORMALIZED_ENTRY") out.push_back(e["content"]);
        return out;
    }
    static std::string kind(const Json& entry) { return entry["entry_type"].value("type", ""); }
    static std::string dump(const std::vector<Json>& entries) {
        std::string out;
        for (const auto& e : entries) out += e.dump().substr(0, 600) + "\n";
        return out;
    }

    /// The conversation of an ended turn holds the agent's command (a tool entry naming
    /// `command_text`, never left waiting for an approval) and the model's answer after it.
    void expect_command_and_answer(const Uuid& process, std::string_view command_text) {
        const auto entries = normalized(ws_conversation(process));
        bool command = false;
        bool answer = false;
        for (const auto& e : entries) {
            if (kind(e) == "tool_use") {
                command = command || e.dump().find(command_text) != std::string::npos;
                EXPECT_NE(e["entry_type"]["status"].value("status", ""), "pending_approval") << e.dump();
            }
            answer = answer || (kind(e) == "assistant_message" &&
                                e.value("content", "").find("Stand-in answer") != std::string::npos);
        }
        EXPECT_TRUE(command) << dump(entries);
        EXPECT_TRUE(answer) << dump(entries);
    }

    /// Whether the live conversation has shown a pending approval so far.
    bool asked_for_approval(const Uuid& process) {
        auto store = deployment_->msg_stores()->try_get(process);
        if (!store || !*store) return false;
        for (const auto& m : (*store)->get_history()) {
            const auto* patch = m.get_if<utils::log_msg::JsonPatch>();
            auto e = patch ? executors::logs::extract_normalized_entry_from_patch(patch->patch) : std::nullopt;
            const auto* tool = e ? std::get_if<executors::logs::ToolUse>(&e->second.entry_type) : nullptr;
            if (tool && std::holds_alternative<executors::logs::StatusPendingApproval>(tool->status.value())) return true;
        }
        return false;
    }

    /// The agent's output so far, for the message of a failed check.
    std::string output_of(const Uuid& process) {
        std::string out;
        if (auto store = deployment_->msg_stores()->try_get(process); store && *store) {
            for (const auto& m : (*store)->get_history()) {
                if (const auto* o = m.get_if<utils::log_msg::Stdout>()) out += o->text;
                if (const auto* o = m.get_if<utils::log_msg::Stderr>()) out += o->text;
            }
        } else {
            out = stored_stdout(process);
        }
        return out.size() > 6000 ? out.substr(out.size() - 6000) : out;
    }

    /// Runs a turn that makes the agent's shell sleep, stops it once the sleep runs, and
    /// checks that nothing of the execution is left and the row is "killed".
    void stop_mid_turn(const Uuid& process) {
        const std::string id = process.to_string();
        auto sleeping = [&] {
            for (const auto& [pid, cmd] : processes_of_execution(id))
                if (cmd.find("sleep 313") != std::string::npos) return true;
            return false;
        };
        ASSERT_TRUE(eventually(sleeping, 90s)) << "no `sleep 313` carries the execution's marker; processes:\n"
                                               << describe_processes(processes_of_execution(id)) << "output:\n"
                                               << output_of(process);
        auto stopped = call("POST", "/api/execution-processes/" + id + "/stop");
        EXPECT_EQ(stopped.status, 200) << stopped.body;
        const auto row = wait_finished(process, 30s);
        EXPECT_EQ(row.status, models::ExecutionProcessStatus::Killed);
        EXPECT_EQ(describe_processes(processes_of_execution(id)), "") << "left after the stop";
    }

    std::map<std::string, std::optional<std::string>> saved_env_;
    std::string agent_;
    Uuid project_id_;
    Uuid last_task_;
    std::uint16_t port_ = 0;
    bool started_ = false;
};

}  // namespace orvanta::testing
