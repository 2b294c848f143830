#pragma once

// The whole router over a real local deployment (real SQLite file with the change
// hook, real git repository, fake Claude Code as a shell script) served on a
// loopback port, and a small WebSocket client for the live lists.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "db/models/workflows.hpp"
#include "executors/profile.hpp"
#include "local_deployment/fixture.hpp"
#include "local_deployment/service_wiring.hpp"
#include "server/error.hpp"
#include "server/routes/events.hpp"
#include "server/routes/router.hpp"
#include "support/fake_claude.hpp"
#include "support/http_client.hpp"
#include "support/loopback_server.hpp"
#include "support/ws_client.hpp"
#include "utils/port_file.hpp"

namespace orvanta::testing {

using Json = utils::json::Json;

inline constexpr const char* kTwoStepWorkflow =
    "# Feature\n\n## Workflow Steps\n\n### [ ] Step: Plan\nWrite the plan.\n\n### [ ] Step: Build\nBuild it.\n";

// Answers the control requests, then starts a helper child in its own group's
// background and waits until "$PWD/.release" appears (or 60 s), so a test can
// watch a running agent and its child. Pids go to "$FAKE_CLAUDE_PIDS".
inline const std::string kWaitingClaude = testing::claude_script(R"SH(
sleep 300 &
echo "$$ $!" >> "$FAKE_CLAUDE_PIDS"
printf '{"type":"system","subtype":"init","session_id":"s1","cwd":"%s","tools":[],"model":"fake"}\n' "$PWD"
for i in $(seq 1 600); do
  [ -e .release ] && break
  sleep 0.1
done
kill $! 2>/dev/null
printf '{"type":"result","subtype":"success","is_error":false,"duration_ms":5,"num_turns":1,"result":"done","session_id":"s1"}\n'
)SH");

inline Uuid uuid_of(const std::string& text) { return *Uuid::parse(text); }

/// True while `pid` names a live process (a zombie counts as gone).
inline bool process_alive(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

class RouteFixture : public DeploymentFixture {
protected:
    void SetUp() override {
        DeploymentFixture::SetUp();
        pids_file_ = env_.root() / "fake-claude.pids";
        ::setenv("FAKE_CLAUDE_PIDS", pids_file_.c_str(), 1);
        write_script(scripts_ / "fake-claude", kWaitingClaude);
        write_file(env_.data_dir() / "profiles.json",
                   R"({"executors":{"CLAUDE_CODE":{"DEFAULT":{"CLAUDE_CODE":{"base_command_override":")" +
                       (scripts_ / "fake-claude").string() + R"(","dangerously_skip_permissions":true}}}}})");
        executors::ExecutorConfigs::reload();
        utils::port_file::write_port_file_sync(1);
        deployment::DeploymentHooks hooks;
        hooks.events = std::make_shared<local_deployment::EventServiceWiring>(loop_.executor());
        add_hooks(hooks);
        start(hooks);
        loop_.run(models::Workflow::upsert_default(pool(), "two-steps", "Two steps", kTwoStepWorkflow));

        server::routes::RouterContext context;
        context.web_assets = [](std::string_view) { return std::optional<server::routes::WebAsset>(); };
        context.deployment = deployment_;
        router_ = server::routes::router(context);
        port_ = serve_on_loopback(loop_.executor(), router_);
    }
    void TearDown() override {
        // Let every agent still waiting finish on its own.
        for (const auto& chat : all_worktrees_) write_file(chat / ".release", "");
        DeploymentFixture::TearDown();
        ::unsetenv("FAKE_CLAUDE_PIDS");
        std::filesystem::remove(env_.data_dir() / "profiles.json");
        executors::ExecutorConfigs::reload();
    }

    /// Lets a test put its own fakes into the deployment's hooks.
    virtual void add_hooks(deployment::DeploymentHooks& hooks) { (void)hooks; }

    HttpReply call(const std::string& method, const std::string& target, const std::string& body = {}) {
        const std::string headers = body.empty() ? "" : "Content-Type: application/json\r\n";
        return http_request(port_, method, target, body, headers);
    }
    /// The answer `call` would get, from the router itself without a connection: for
    /// loops of thousands of requests. Event streams and sockets are not for this.
    HttpReply dispatch(const std::string& method, const std::string& target, const std::string& body = {}) {
        server::http::Request request;
        request.method = method;
        request.target = target;
        const auto question = target.find('?');
        request.path = target.substr(0, question);
        if (question != std::string::npos) request.query = target.substr(question + 1);
        request.body = body;
        if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
        server::http::Response response;
        try {
            response = loop_.run(router_->dispatch(request));
        } catch (...) {
            response = server::failure_response(request, std::current_exception());
        }
        return HttpReply{static_cast<int>(response.status), {}, std::move(response.body)};
    }
    /// The reply's body as JSON (null when it is not JSON).
    static Json body_of(const HttpReply& reply) {
        return Json::parse(reply.body, nullptr, false).is_discarded() ? Json() : Json::parse(reply.body);
    }

    models::Project registered_project() {
        const Json body = {{"name", "demo"}, {"icon", "x"}, {"git_repo_path", repo_.string()}, {"use_existing_repo", true}};
        auto reply = call("POST", "/api/projects", body.dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        return *loop_.run(models::Project::find_by_id(pool(), uuid_of(body_of(reply)["data"]["id"].get<std::string>())));
    }

    static std::string create_body(const models::Project& project, const std::string& title,
                                   const std::string& workflow = "two-steps") {
        Json task = {{"project_id", project.id.to_string()},
                     {"title", title},
                     {"workflow_id", workflow},
                     {"default_executor_profile_id", {{"executor", "CLAUDE_CODE"}}}};
        return Json{{"task", task}, {"base_branch", "main"}}.dump();
    }

    /// A task made through POST /api/tasks; its root chat's worktree is remembered
    /// so that waiting agents are released at the end.
    Json created_task(const models::Project& project, const std::string& title = "Add Search") {
        auto reply = call("POST", "/api/tasks", create_body(project, title));
        EXPECT_EQ(reply.status, 200) << reply.body;
        Json data = body_of(reply)["data"];
        remember_worktrees(uuid_of(data["id"].get<std::string>()));
        return data;
    }

    void remember_worktrees(const Uuid& task_id) {
        for (const auto& c : loop_.run(models::Chat::find_by_task_id(pool(), task_id))) {
            if (c.container_ref) all_worktrees_.push_back(*c.container_ref);
        }
    }

    /// (agent pid, helper child pid) of each fake agent started so far.
    std::vector<std::pair<pid_t, pid_t>> agent_pids() {
        std::vector<std::pair<pid_t, pid_t>> out;
        std::ifstream in(pids_file_);
        pid_t a = 0, b = 0;
        while (in >> a >> b) out.emplace_back(a, b);
        return out;
    }

    std::shared_ptr<server::http::Router> router_;
    std::uint16_t port_ = 0;
    std::filesystem::path pids_file_;
    std::vector<std::filesystem::path> all_worktrees_;
};

}  // namespace orvanta::testing
