// The pinned agent programs themselves, driven through the server's routes offline
// against loopback stand-ins of their model APIs, three turns on one chat: a write that
// waits for the user's answer, a follow-up whose write is denied (and stays denied in
// the stored conversation), and a follow-up whose shell runs `sleep 313` until it is
// stopped. One fixture, one row per agent; a row whose package is not in the cache skips.

#include "server/route_fixture.hpp"
#include "server/routes/approvals.hpp"

#include "executors/command.hpp"
#include "executors/gemini_stand_in.hpp"
#include "executors/logs/patch.hpp"
#include "support/marked_processes.hpp"
#include "utils/shell.hpp"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using executors::testing::ModelDialect;

const fs::path kAgents = fs::path(ORVANTA_SOURCE_DIR) / ".cache" / "agents";

struct AgentRow {
    std::string name;
    std::string executor;  // the profile's executor key
    std::string package;   // what scripts/setup installs
    fs::path program;      // the program's entry, run with node
    ModelDialect dialect;
    /// The variables that point the program at the stand-in.
    std::vector<std::pair<std::string, std::string>> (*env)(const std::string& base_url);
};

std::vector<std::pair<std::string, std::string>> gemini_env(const std::string& base_url) {
    return {{"GOOGLE_GEMINI_BASE_URL", base_url}, {"GEMINI_API_KEY", "test-not-a-key"}, {"GEMINI_CLI_NO_RELAUNCH", "true"}};
}

std::vector<std::pair<std::string, std::string>> qwen_env(const std::string& base_url) {
    return {{"OPENAI_API_KEY", "test-not-a-key"}, {"OPENAI_BASE_URL", base_url + "/v1"}, {"OPENAI_MODEL", "stand-in"}};
}

const std::vector<AgentRow>& agent_rows() {
    static const std::vector<AgentRow> rows = {
        {"Gemini", "GEMINI", "@google/gemini-cli@0.20.0",
         kAgents / "gemini-cli" / "node_modules" / "@google" / "gemini-cli" / "dist" / "index.js", ModelDialect::Gemini,
         &gemini_env},
        {"QwenCode", "QWEN_CODE", "@qwen-code/qwen-code@0.1.3",
         kAgents / "qwen-code" / "node_modules" / "@qwen-code" / "qwen-code" / "cli.js", ModelDialect::ChatCompletions,
         &qwen_env},
    };
    return rows;
}

/// The conversation a client builds from the normalized-log socket.
struct Conversation {
    Json doc = Json{{"entries", Json::array()}};
    bool finished = false;

    void apply(const std::string& text) {
        const Json frame = Json::parse(text);
        if (frame == Json{{"finished", true}}) {
            finished = true;
            return;
        }
        doc = doc.patch(frame.at("JsonPatch"));
    }
    /// The entries whose "entry_type" has the type `type`.
    std::vector<Json> of_type(const std::string& type) const {
        std::vector<Json> out;
        for (const auto& e : doc["entries"]) {
            const Json& entry = e.contains("content") && e["content"].is_object() ? e["content"] : e;
            if (entry.dump().find("\"type\":\"" + type + "\"") != std::string::npos) out.push_back(entry);
        }
        return out;
    }
};

class RealAgentsRoute : public DeploymentFixture, public ::testing::WithParamInterface<AgentRow> {
protected:
    void SetUp() override {
        const AgentRow& row = GetParam();
        if (!fs::exists(row.program)) GTEST_SKIP() << row.package << " is not installed in .cache (scripts/setup)";
        node_ = utils::shell::find_in_path("node");
        if (!node_) GTEST_SKIP() << "node is not installed";
        DeploymentFixture::SetUp();
        utils::port_file::write_port_file_sync(1);
        deployment::DeploymentHooks hooks;
        hooks.events = std::make_shared<local_deployment::EventServiceWiring>(loop_.executor());
        start(hooks);
        loop_.run(models::Workflow::upsert_default(pool(), "one-step", "One step",
                                                   "# Work\n\n## Workflow Steps\n\n### [ ] Step: Work\nDo it.\n"));
        server::routes::RouterContext context;
        context.web_assets = [](std::string_view) { return std::optional<server::routes::WebAsset>(); };
        context.deployment = deployment_;
        port_ = serve_on_loopback(loop_.executor(), server::routes::router(context));
        api_ = std::make_unique<executors::testing::ModelStandIn>(row.dialect);
        for (const auto& [name, value] : row.env(api_->base_url())) ::setenv(name.c_str(), value.c_str(), 1);
        // The default variant asks the user; YOLO is the built-in profile on the cached program.
        const std::string command = executors::shell_word(node_->string()) + " " + executors::shell_word(row.program.string());
        Json variants = {{"DEFAULT", {{row.executor, {{"base_command_override", command}, {"yolo", false}}}}},
                         {"YOLO", {{row.executor, {{"base_command_override", command}, {"yolo", true}}}}}};
        write_file(env_.data_dir() / "profiles.json", Json{{"executors", {{row.executor, variants}}}}.dump());
        executors::ExecutorConfigs::reload();
        project_ = registered_project();
    }
    void TearDown() override {
        if (!api_) return;
        DeploymentFixture::TearDown();
        api_.reset();
        for (const auto& [name, value] : GetParam().env("")) ::unsetenv(name.c_str());
        std::filesystem::remove(env_.data_dir() / "profiles.json");
        executors::ExecutorConfigs::reload();
    }

    HttpReply call(const std::string& method, const std::string& target, const std::string& body = {}) {
        const std::string headers = body.empty() ? "" : "Content-Type: application/json\r\n";
        return http_request(port_, method, target, body, headers);
    }
    static Json body_of(const HttpReply& reply) { return Json::parse(reply.body, nullptr, false); }

    models::Project registered_project() {
        const Json body = {{"name", "demo"}, {"icon", "x"}, {"git_repo_path", repo_.string()}, {"use_existing_repo", true}};
        auto reply = call("POST", "/api/projects", body.dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        return *loop_.run(models::Project::find_by_id(pool(), uuid_of(body_of(reply)["data"]["id"].get<std::string>())));
    }

    /// Starts a task on the agent's `variant`; gives its chat.
    Uuid start_task(const std::string& title, const std::optional<std::string>& variant = std::nullopt) {
        Json profile = {{"executor", GetParam().executor}};
        if (variant) profile["variant"] = *variant;
        Json task = {{"project_id", project_.id.to_string()},
                     {"title", title},
                     {"workflow_id", "one-step"},
                     {"default_executor_profile_id", profile}};
        auto reply = call("POST", "/api/tasks/create-and-start-chat", Json{{"task", task}, {"base_branch", "main"}}.dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        const Uuid task_id = uuid_of(body_of(reply)["data"]["task_id"].get<std::string>());
        // The workflow's step runs the agent in a chat of the task.
        std::optional<Uuid> chat;
        EXPECT_TRUE(eventually(
            [&] {
                for (const auto& c : loop_.run(models::Chat::find_by_task_id(pool(), task_id)))
                    for (const auto& p : loop_.run(models::ExecutionProcess::find_by_chat_id(pool(), c.id, false)))
                        if (p.run_reason == models::ExecutionProcessRunReason::CodingAgent) chat = c.id;
                return chat.has_value();
            },
            60s));
        return chat.value_or(Uuid());
    }

    /// The chat's newest agent turn not among `seen`, once it exists.
    std::optional<Uuid> next_turn(const Uuid& chat) {
        std::optional<Uuid> found;
        (void)eventually(
            [&] {
                for (const auto& p : loop_.run(models::ExecutionProcess::find_by_chat_id(pool(), chat, false)))
                    if (p.run_reason == models::ExecutionProcessRunReason::CodingAgent &&
                        std::find(seen_.begin(), seen_.end(), p.id) == seen_.end())
                        found = p.id;
                return found.has_value();
            },
            60s);
        if (found) seen_.push_back(*found);
        return found;
    }

    /// The id of the approval the turn asks for, once it is shown; empty when none is.
    std::string asked_approval(const Uuid& turn, std::chrono::milliseconds limit = 90s) {
        std::string approval;
        (void)eventually(
            [&] {
                auto store = deployment_->msg_stores()->try_get(turn);
                if (!store || !*store) return false;
                for (const auto& m : (*store)->get_history()) {
                    const auto* patch = m.get_if<utils::log_msg::JsonPatch>();
                    if (!patch) continue;
                    auto e = executors::logs::extract_normalized_entry_from_patch(patch->patch);
                    if (!e) continue;
                    const auto* tool = std::get_if<executors::logs::ToolUse>(&e->second.entry_type);
                    if (!tool) continue;
                    if (const auto* p = std::get_if<executors::logs::StatusPendingApproval>(&tool->status.value()))
                        approval = p->approval_id;
                }
                return !approval.empty();
            },
            limit);
        return approval;
    }

    void answer(const Uuid& turn, const std::string& approval, const std::string& status) {
        Json sent = {{"execution_process_id", turn.to_string()}, {"status", {{"status", status}}}};
        if (status == "denied") sent["status"]["reason"] = "not this";
        auto reply = call("POST", "/api/approvals/" + approval + "/respond", sent.dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
    }

    /// The conversation of a turn as the normalized-log socket gives it, to its end.
    Conversation conversation(const Uuid& turn) {
        WsClient ws(port_, "/api/execution-processes/" + turn.to_string() + "/normalized-logs/ws");
        Conversation c;
        EXPECT_NE(ws.head().find(" 101 "), std::string::npos) << ws.head();
        while (!c.finished) {
            auto text = ws.next_text();
            if (!text) break;
            c.apply(*text);
        }
        EXPECT_TRUE(c.finished) << c.doc.dump();
        return c;
    }

    fs::path worktree(const Uuid& chat) {
        const auto c = loop_.run(models::Chat::find_by_id(pool(), chat));
        return c && c->container_ref ? fs::path(*c->container_ref) : fs::path();
    }

    std::string agent_output(const Uuid& turn) {
        std::string out = stored_stdout(turn);
        const auto bodies = api_->bodies();
        if (!bodies.empty()) out += "\nlast model request: " + bodies.back().substr(0, 1500);
        return out.substr(0, 6000);
    }

    std::uint16_t port_ = 0;
    std::optional<fs::path> node_;
    std::unique_ptr<executors::testing::ModelStandIn> api_;
    models::Project project_;
    std::vector<Uuid> seen_;
};

TEST_P(RealAgentsRoute, ApprovedWriteDeniedFollowUpAndAStoppedShell) {
    // A write that waits for the user's answer.
    const Uuid chat = start_task("WRITE_FILE first");
    const auto first = next_turn(chat);
    ASSERT_TRUE(first);
    const std::string asked = asked_approval(*first);
    ASSERT_FALSE(asked.empty()) << agent_output(*first);
    EXPECT_FALSE(fs::exists(worktree(chat) / "out.txt")) << "written before the answer";
    answer(*first, asked, "approved");
    EXPECT_EQ(wait_finished(*first, 90s).status, models::ExecutionProcessStatus::Completed) << agent_output(*first);
    EXPECT_EQ(read_file(worktree(chat) / "out.txt"), "written\n");
    fs::remove(worktree(chat) / "out.txt");

    // A follow-up resumes the session; its write is denied.
    auto reply = call("POST", "/api/chats/" + chat.to_string() + "/follow-up", Json{{"prompt", "WRITE_FILE again"}}.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto second = next_turn(chat);
    ASSERT_TRUE(second);
    const std::string denied = asked_approval(*second);
    ASSERT_FALSE(denied.empty()) << agent_output(*second);
    answer(*second, denied, "denied");
    EXPECT_EQ(wait_finished(*second, 90s).status, models::ExecutionProcessStatus::Completed) << agent_output(*second);
    EXPECT_FALSE(fs::exists(worktree(chat) / "out.txt"));
    bool resumed = false;
    for (const auto& b : api_->bodies())
        if (b.find("RESUME CONTEXT FOR CONTINUING TASK") != std::string::npos && b.find("WRITE_FILE first") != std::string::npos)
            resumed = true;
    EXPECT_TRUE(resumed) << "the follow-up did not carry the first turn";

    // The finished turn's replay holds its tool call, its text and the user's answer.
    wait_released(*second);
    const Conversation replay = conversation(*second);
    const std::string doc = replay.doc.dump();
    EXPECT_FALSE(replay.of_type("tool_use").empty()) << doc;
    EXPECT_NE(doc.find("Hello from the stand-in"), std::string::npos) << doc;
    const auto feedback = replay.of_type("user_feedback");
    ASSERT_EQ(feedback.size(), 1u) << doc;
    EXPECT_EQ(feedback[0]["content"], "not this");
    EXPECT_NE(doc.find(R"("status":"denied")"), std::string::npos) << doc;

    // A shell that runs until the turn is stopped; nothing of the execution outlives it.
    reply = call("POST", "/api/chats/" + chat.to_string() + "/follow-up", Json{{"prompt", "RUN_SLEEP"}}.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto third = next_turn(chat);
    ASSERT_TRUE(third);
    const std::string run = asked_approval(*third);
    ASSERT_FALSE(run.empty()) << agent_output(*third);
    answer(*third, run, "approved");
    const std::string id = third->to_string();
    auto sleeping = [&] {
        for (const pid_t pid : marked_processes(id))
            if (read_proc_file("/proc/" + std::to_string(pid) + "/cmdline").find(std::string("sleep\0" "313", 9)) !=
                std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(eventually(sleeping, 60s)) << agent_output(*third);
    auto stopped = call("POST", "/api/execution-processes/" + id + "/stop");
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_EQ(marked_processes(id), std::vector<pid_t>{});
    EXPECT_EQ(process(*third)->status, models::ExecutionProcessStatus::Killed);
}

TEST_P(RealAgentsRoute, TheBuiltInProfileWritesWithoutAQuestion) {
    const Uuid chat = start_task("WRITE_FILE unasked", "YOLO");
    const auto turn = next_turn(chat);
    ASSERT_TRUE(turn);
    EXPECT_EQ(wait_finished(*turn, 90s).status, models::ExecutionProcessStatus::Completed) << agent_output(*turn);
    EXPECT_EQ(read_file(worktree(chat) / "out.txt"), "written\n") << agent_output(*turn);
    EXPECT_NE(stored_stdout(*turn).find("RequestPermission"), std::string::npos)
        << "the agent no longer asks in yolo mode: " << agent_output(*turn);
    EXPECT_EQ(stored_stdout(*turn).find("ApprovalResponse"), std::string::npos) << "the user was asked";
}

INSTANTIATE_TEST_SUITE_P(Agents, RealAgentsRoute, ::testing::ValuesIn(agent_rows()),
                         [](const ::testing::TestParamInfo<AgentRow>& info) { return info.param.name; });

}  // namespace
}  // namespace orvanta::testing
