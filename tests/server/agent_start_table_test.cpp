// Every agent starts from its profile through POST /api/tasks/create-and-start-chat,
// with a fake program in place of the real one: the fake is run, the turn completes
// and the session id its output carries is recorded for the chat.

#include <fstream>

#include "db/models/executor_session.hpp"
#include "server/route_fixture.hpp"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kFakes = std::filesystem::path(ORVANTA_TEST_DATA).parent_path() / "executors" / "data";

// Answers the control requests, records its start and plays one short turn.
constexpr const char* kQuickClaude = R"SH(
printf 'claude: %s\n' "$*" >> "$FAKE_AGENT_LOG"
while IFS= read -r line; do
  case "$line" in
    *'"type":"control_request"'*)
      id=$(printf '%s' "$line" | sed -n 's/.*"request_id":"\([^"]*\)".*/\1/p')
      printf '{"type":"control_response","response":{"subtype":"success","request_id":"%s","response":{}}}\n' "$id" ;;
    *'"type":"user"'*) break ;;
  esac
done
printf '{"type":"system","subtype":"init","session_id":"claude-s1","cwd":"%s","tools":[],"model":"fake"}\n' "$PWD"
printf '{"type":"result","subtype":"success","is_error":false,"duration_ms":5,"num_turns":1,"result":"done","session_id":"claude-s1"}\n'
)SH";

std::vector<std::string> file_lines(const std::filesystem::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

struct AgentRow {
    const char* key;
    std::string settings;  // the DEFAULT configuration's settings object
    const char* log_mark;  // what the fake writes on its first line
    const char* session;   // the session id its output carries
};

class AgentStartTable : public RouteFixture {
protected:
    void SetUp() override {
        RouteFixture::SetUp();
        fake_log_ = env_.root() / "fake-agents.log";
        ::setenv("FAKE_AGENT_LOG", fake_log_.c_str(), 1);
        ::setenv("PALVIREX_ACCESS_TOKEN", "test-token", 1);
        // The app-server stand-in logs what it receives beside the other fakes and
        // plays one short turn.
        ::setenv("FAKE_CODEX_LOG", fake_log_.c_str(), 1);
        ::setenv("FAKE_CODEX_SCRIPT", (kFakes / "codex" / "follow_up.jsonl").c_str(), 1);
        write_script(scripts_ / "quick-claude", kQuickClaude);
    }
    void TearDown() override {
        RouteFixture::TearDown();
        ::unsetenv("FAKE_AGENT_LOG");
        ::unsetenv("PALVIREX_ACCESS_TOKEN");
        ::unsetenv("FAKE_CODEX_LOG");
        ::unsetenv("FAKE_CODEX_SCRIPT");
    }

    void use_profiles(const std::vector<AgentRow>& rows) {
        Json executors = Json::object();
        for (const auto& r : rows)
            executors[r.key] = {{"DEFAULT", {{"display_name", "Fake"}, {r.key, Json::parse(r.settings)}}}};
        write_file(env_.data_dir() / "profiles.json", Json{{"executors", executors}}.dump());
        executors::ExecutorConfigs::reload();
    }

    static std::string override_of(const std::string& command) { return Json{{"base_command_override", command}}.dump(); }

    HttpReply create_and_start(const models::Project& project, const char* key) {
        Json body = Json::parse(create_body(project, std::string("Run ") + key));
        body["task"]["default_executor_profile_id"] = {{"executor", key}};
        return call("POST", "/api/tasks/create-and-start-chat", body.dump());
    }

    std::filesystem::path fake_log_;
};

TEST_F(AgentStartTable, EachAgentRunsItsFakeFromItsProfile) {
    const std::string fakes = kFakes.string();
    const std::vector<AgentRow> rows = {
        {"CLAUDE_CODE",
         R"({"dangerously_skip_permissions":true,"base_command_override":)" +
             Json((scripts_ / "quick-claude").string()).dump() + "}",
         "claude: ", "claude-s1"},
        {"OPENCODE", override_of("/usr/bin/python3 '" + fakes + "/opencode/fake_opencode.py'"), "{\"argv\": [\"--print-logs\"",
         "ses_0123456789abcdef"},
        {"AMP", override_of("/bin/sh '" + fakes + "/amp/fake_amp.sh'"), "argv: [--execute] [--stream-json]", "T-first"},
        {"COPILOT", override_of("/bin/sh '" + fakes + "/copilot/fake_copilot.sh'"), "argv: [--no-color]",
         "1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
        {"KIV_CLI", override_of("/bin/sh '" + fakes + "/kivcli/palvirex'"), "argv: [--dangerously-skip-permissions]",
         "kiv-sess-1"},
        {"CODEX", override_of("/usr/bin/python3 '" + fakes + "/codex/fake_app_server.py'"),
         R"({"method":"initialize","id":1,)", "5f1a3c0e-8d2b-4c6e-9a7f-1b2c3d4e5f60"},
    };
    use_profiles(rows);
    auto project = registered_project();
    for (const auto& row : rows) {
        std::filesystem::remove(fake_log_);
        auto reply = create_and_start(project, row.key);
        ASSERT_EQ(reply.status, 200) << row.key << ": " << reply.body;
        const auto task_id = uuid_of(body_of(reply)["data"]["task_id"].get<std::string>());
        remember_worktrees(task_id);
        std::vector<models::ExecutionProcess> runs;
        ASSERT_TRUE(eventually([&] {
            runs = loop_.run(models::ExecutionProcess::find_by_task_id_and_run_reason(
                pool(), task_id, models::ExecutionProcessRunReason::CodingAgent));
            return !runs.empty();
        }, 30s)) << row.key;
        const auto done = wait_finished(runs.front().id);
        EXPECT_EQ(done.status, models::ExecutionProcessStatus::Completed) << row.key << ": " << stored_stdout(done.id);
        const auto lines = file_lines(fake_log_);
        ASSERT_FALSE(lines.empty()) << row.key;
        EXPECT_TRUE(lines.front().starts_with(row.log_mark)) << row.key << ": " << lines.front();
        std::optional<models::ExecutorSession> session;
        EXPECT_TRUE(eventually([&] {
            session = loop_.run(models::ExecutorSession::find_by_execution_process_id(pool(), done.id));
            return session && session->session_id;
        }, 20s)) << row.key;
        if (session) {
            EXPECT_EQ(session->session_id, row.session) << row.key;
        }
    }
}

// The agents whose executors come with other branches. Today they are refused; once
// their executors are merged, each row gets its fake and moves to the table above.
TEST_F(AgentStartTable, AgentsStillWithoutAnExecutorAreRefused) {
    const std::vector<AgentRow> rows = {
        {"GEMINI", override_of("/bin/true"), "", ""},
        {"QWEN_CODE", override_of("/bin/true"), "", ""},
        {"CURSOR", override_of("/bin/true"), "", ""},
    };
    use_profiles(rows);
    auto project = registered_project();
    for (const auto& row : rows) {
        auto reply = create_and_start(project, row.key);
        EXPECT_NE(reply.body.find(std::string(row.key) + " cannot be started: its executor is not part of this build"),
                  std::string::npos)
            << row.key << ": " << reply.status << " " << reply.body;
    }
}

}  // namespace
}  // namespace orvanta::testing
