// The pinned Gemini CLI itself in a task run by the server, offline against a loopback
// stand-in of its model API: the write it asks for waits for the user, who answers
// through POST /api/approvals/{id}/respond. Skipped when the package is not in the cache.

#include "server/route_fixture.hpp"
#include "server/routes/approvals.hpp"

#include "executors/command.hpp"
#include "executors/gemini_stand_in.hpp"
#include "executors/logs/patch.hpp"
#include "utils/shell.hpp"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kCli = fs::path(ORVANTA_SOURCE_DIR) / ".cache" / "agents" / "gemini-cli" / "node_modules" / "@google" /
                      "gemini-cli" / "dist" / "index.js";

// The server's routes over a deployment whose approvals are the live registry, as the
// server itself wires them.
class GeminiItselfRoute : public DeploymentFixture {
protected:
    void SetUp() override {
        if (!fs::exists(kCli)) GTEST_SKIP() << "@google/gemini-cli@0.20.0 is not installed in .cache (scripts/setup)";
        node_ = utils::shell::find_in_path("node");
        if (!node_) GTEST_SKIP() << "node is not installed";
        DeploymentFixture::SetUp();
        utils::port_file::write_port_file_sync(1);
        deployment::DeploymentHooks hooks;
        hooks.events = std::make_shared<local_deployment::EventServiceWiring>(loop_.executor());
        start(hooks);
        // The tasks below name this workflow by its id, so it has to be stored before the first
        // one is created.
        loop_.run(models::Workflow::upsert_default(pool(), "two-steps", "Two steps", kTwoStepWorkflow));
        server::routes::RouterContext context;
        // Finds no page for any path: the test uses only the API routes.
        context.web_assets = [](std::string_view) { return std::optional<server::routes::WebAsset>(); };
        context.deployment = deployment_;
        port_ = serve_on_loopback(loop_.executor(), server::routes::router(context));
        api_ = std::make_unique<executors::testing::ModelStandIn>();
        ::setenv("GOOGLE_GEMINI_BASE_URL", api_->base_url().c_str(), 1);
        ::setenv("GEMINI_API_KEY", "test-not-a-key", 1);
        ::setenv("GEMINI_CLI_NO_RELAUNCH", "true", 1);
        // Runs the cached script with the node found above. Each path is quoted as one shell word,
        // so a blank in it does not split the command.
        const std::string command = executors::shell_word(node_->string()) + " " + executors::shell_word(kCli.string());
        Json profiles = {{"executors", {{"GEMINI", {{"DEFAULT", {{"GEMINI", {{"base_command_override", command}}}}}}}}}};
        write_file(env_.data_dir() / "profiles.json", profiles.dump());
        // The configurations are kept in memory, so the file just written takes effect only after
        // a reload.
        executors::ExecutorConfigs::reload();
    }
    void TearDown() override {
        // This also runs after a skipped set-up. A null api_ then means that the base fixture was
        // not started and has nothing to tear down.
        if (!api_) return;
        DeploymentFixture::TearDown();
        api_.reset();
        std::filesystem::remove(env_.data_dir() / "profiles.json");
        // Reloading after the file is gone keeps the overridden command out of later tests in the
        // same process.
        executors::ExecutorConfigs::reload();
    }

    HttpReply call(const std::string& method, const std::string& target, const std::string& body = {}) {
        const std::string headers = body.empty() ? "" : "Content-Type: application/json\r\n";
        return http_request(port_, method, target, body, headers);
    }
    // Parsing without exceptions: a malformed body gives a discarded value, so the test fails on
    // its own checks and not with a parse error.
    static Json body_of(const HttpReply& reply) { return Json::parse(reply.body, nullptr, false); }

    // Starts a task whose agent asks to write out.txt, answers the approval through
    // the route and waits for the run's end; gives the task's worktree.
    fs::path run_task(const models::Project& project, const std::string& title, const std::string& answer) {
        // The task names the workflow and the executor but no variant. The request further down
        // creates the task and starts its chat in one call.
        Json task = {{"project_id", project.id.to_string()},
                     {"title", title},
                     {"workflow_id", "two-steps"},
                     {"default_executor_profile_id", {{"executor", "GEMINI"}}}};
        auto reply = call("POST", "/api/tasks/create-and-start-chat", Json{{"task", task}, {"base_branch", "main"}}.dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        const Uuid task_id = uuid_of(body_of(reply)["data"]["task_id"].get<std::string>());

        // The step's chat runs the agent.
        std::optional<Uuid> process_id;
        Uuid chat_id;
        std::string approval;
        EXPECT_TRUE(eventually(
            [&] {
                // Each poll walks from the task to its chats and on to their processes, because
                // the run appears some time after the request returns. Processes started for other
                // reasons are passed over.
                for (const auto& c : loop_.run(models::Chat::find_by_task_id(pool(), task_id)))
                    for (const auto& p : loop_.run(models::ExecutionProcess::find_by_chat_id(pool(), c.id, false)))
                        if (p.run_reason == models::ExecutionProcessRunReason::CodingAgent) {
                            process_id = p.id;
                            chat_id = c.id;
                        }
                if (!process_id) return false;
                auto store = deployment_->msg_stores()->try_get(*process_id);
                // The message store may not be there yet on an early poll. Returning false just
                // means trying again.
                if (!store || !*store) return false;
                // The history is read from its start on every poll, so a request logged between
                // two polls is not missed.
                for (const auto& m : (*store)->get_history()) {
                    const auto* patch = m.get_if<utils::log_msg::JsonPatch>();
                    if (!patch) continue;
                    auto e = executors::logs::extract_normalized_entry_from_patch(patch->patch);
                    if (!e) continue;
                    const auto* tool = std::get_if<executors::logs::ToolUse>(&e->second.entry_type);
                    if (!tool) continue;
                    // A tool call carries an approval id only while it waits for the user. That id
                    // is what the answer has to be addressed to.
                    if (const auto* p = std::get_if<executors::logs::StatusPendingApproval>(&tool->status.value()))
                        approval = p->approval_id;
                }
                return !approval.empty();
            },
            90s))
            << "no approval asked; model requests: " << api_->bodies().size();
        // No approval was seen in time. What the agent printed, its status and the last model
        // request go into the failure text, because the timeout alone would not tell at which
        // point the run stopped.
        if (approval.empty()) {
            std::string out;
            if (process_id)
                if (auto store = deployment_->msg_stores()->try_get(*process_id); store && *store)
                    for (const auto& m : (*store)->get_history())
                        if (const auto* o = m.get_if<utils::log_msg::Stdout>()) out += o->text;
            if (process_id) {
                out += "\nstored: " + stored_stdout(*process_id);
                if (auto row = process(*process_id)) out += "\nstatus " + std::to_string(static_cast<int>(row->status));
            } else {
                out += "no coding agent process";
            }
            const auto bodies = api_->bodies();
            if (!bodies.empty()) out += "\nlast model request: " + bodies.back().substr(0, 1500);
            ADD_FAILURE() << "agent output:\n" << out.substr(0, 6000);
            // The empty path tells the caller that the run failed, and both callers stop on it.
            return {};
        }
        // The answer is nested: for "approved" the status part reads
        // {"status":{"status":"approved"}}. The process id is sent along with it. By this point it
        // is set, since an approval is only found through a known process.
        const std::string body =
            R"({"execution_process_id":")" + process_id->to_string() + R"(","status":{"status":")" + answer + R"("}})";
        auto answered = call("POST", "/api/approvals/" + approval + "/respond", body);
        EXPECT_EQ(answered.status, 200) << answered.body;
        const auto done = wait_finished(*process_id, 90s);
        // Holds for both answers: a denied write ends the run normally and does not count as a
        // failure.
        EXPECT_EQ(done.status, models::ExecutionProcessStatus::Completed);
        // The chat is read again from the database, as the worktree path comes from the stored
        // row. Without one the result is an empty path.
        const auto chat = loop_.run(models::Chat::find_by_id(pool(), chat_id));
        return chat && chat->container_ref ? fs::path(*chat->container_ref) : fs::path();
    }

    std::uint16_t port_ = 0;
    std::optional<fs::path> node_;
    // Null until the set-up has passed its skip checks, which is how TearDown tells whether there
    // is work to do.
    std::unique_ptr<executors::testing::ModelStandIn> api_;
};

TEST_F(GeminiItselfRoute, AnApprovedWriteIsCommittedAndADeniedOneLeavesNoFile) {
    const Json body = {{"name", "demo"}, {"icon", "x"}, {"git_repo_path", repo_.string()}, {"use_existing_repo", true}};
    auto created = call("POST", "/api/projects", body.dump());
    ASSERT_EQ(created.status, 200) << created.body;
    auto project = *loop_.run(models::Project::find_by_id(pool(), uuid_of(body_of(created)["data"]["id"].get<std::string>())));

    const fs::path approved = run_task(project, "WRITE_FILE approved", "approved");
    ASSERT_FALSE(approved.empty());
    EXPECT_EQ(read_file(approved / "out.txt"), "written\n");
    // The run's commit is not always the last one: the plan's next step may start in
    // the same worktree and commit its own change to the plan after it.
    EXPECT_TRUE(eventually([&] { return !sh("git log --format=%H -- out.txt", approved).empty(); }, 30s));
    // Empty output means the file in the worktree matches the commit, with no change left
    // uncommitted.
    EXPECT_EQ(sh("git status --porcelain -- out.txt", approved), "");

    // A second task with its own chat, so the folder checked below is the one its denied run
    // worked in.
    const fs::path denied = run_task(project, "WRITE_FILE denied", "denied");
    ASSERT_FALSE(denied.empty());
    EXPECT_FALSE(fs::exists(denied / "out.txt"));
}

}  // namespace
}  // namespace orvanta::testing
