// Every agent starts from its profile through POST /api/tasks/create-and-start-chat,
// with a fake program in place of the real one: the fake is run, the turn completes
// and the session id its output carries is recorded for the chat.

#include <algorithm>
#include <fstream>

#include "db/models/executor_session.hpp"
#include "server/route_fixture.hpp"

#include "support/fake_claude.hpp"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kFakes = std::filesystem::path(ORVANTA_TEST_DATA).parent_path() / "executors" / "data";

// Answers the control requests, records its start and plays one short turn.
const std::string kQuickClaude = testing::claude_script(R"SH(
printf 'claude: %s\n' "$*" >> "$FAKE_AGENT_LOG"
)SH", R"SH(
printf '{"type":"system","subtype":"init","session_id":"claude-s1","cwd":"%s","tools":[],"model":"fake"}\n' "$PWD"
printf '{"type":"result","subtype":"success","is_error":false,"duration_ms":5,"num_turns":1,"result":"done","session_id":"claude-s1"}\n'
)SH");

// Cursor's agent: records its start, reads the prompt and plays one short turn.
constexpr const char* kQuickCursor = R"SH(
printf 'cursor: %s\n' "$*" >> "$FAKE_AGENT_LOG"
cat > /dev/null
printf '%s\n' '{"type":"system","subtype":"init","session_id":"cur-1","model":"auto-model","cwd":"/x"}'
printf '%s\n' '{"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"done"}]},"session_id":"cur-1"}'
printf '%s\n' '{"type":"result","subtype":"success","duration_ms":5,"is_error":false,"result":"ok"}'
)SH";

// Prints, on standard output and then on standard error, lines no agent should print:
// a 100,000-character log line and lines nested 200,000 deep in the shapes the readers
// look for; then it becomes the agent it is given.
constexpr const char* kFlood = R"SH(
run() { head -c "$1" /dev/zero | tr '\0' "$2"; }
flood() {
  printf 'ERROR 2025-01-01T10:00:00 +5ms '; run 100000 x; printf '\n'
  run 200000 '['; printf '\n'
  printf '[oc-share] {"content":'; run 200000 '['; run 200000 ']'; printf '}\n'
  printf '{"type":"result","result":'; run 200000 '['; run 200000 ']'; printf '}\n'
  printf '{"ToolCall":{"toolCallId":"t","title":"x","rawInput":'; run 200000 '['; run 200000 ']'; printf '}}\n'
}
flood
flood >&2
exec "$@"
)SH";

const std::filesystem::path kAcpSdk = std::filesystem::path(ORVANTA_SOURCE_DIR) / ".cache" / "npm" / "acp-sdk" /
                                      "node_modules" / "@agentclientprotocol" / "sdk" / "dist" / "acp.js";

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
        write_script(scripts_ / "quick-cursor", kQuickCursor);
        // The ACP stand-in (Gemini, Qwen Code) logs what it receives and answers at once.
        ::setenv("ACP_SDK", kAcpSdk.c_str(), 1);
        ::setenv("FAKE_ACP_LOG", fake_log_.c_str(), 1);
        ::setenv("FAKE_ACP_MODE", "quick", 1);
    }
    void TearDown() override {
        RouteFixture::TearDown();
        ::unsetenv("FAKE_AGENT_LOG");
        ::unsetenv("PALVIREX_ACCESS_TOKEN");
        ::unsetenv("FAKE_CODEX_LOG");
        ::unsetenv("FAKE_CODEX_SCRIPT");
        ::unsetenv("ACP_SDK");
        ::unsetenv("FAKE_ACP_LOG");
        ::unsetenv("FAKE_ACP_MODE");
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

    // Starts each row's agent through the route and checks its turn and session.
    // The task's first agent run, once it has a row (30 s at most).
    std::optional<models::ExecutionProcess> first_agent_run(const Uuid& task_id) {
        std::vector<models::ExecutionProcess> runs;
        wait_until([&] {
            runs = loop_.run(models::ExecutionProcess::find_by_task_id_and_run_reason(
                pool(), task_id, models::ExecutionProcessRunReason::CodingAgent));
            return !runs.empty();
        }, 30s);
        if (runs.empty()) return std::nullopt;
        return runs.front();
    }

    void run_table(const std::vector<AgentRow>& rows) {
        use_profiles(rows);
        auto project = registered_project();
        for (const auto& row : rows) {
            std::filesystem::remove(fake_log_);
            auto reply = create_and_start(project, row.key);
            ASSERT_EQ(reply.status, 200) << row.key << ": " << reply.body;
            const auto task_id = uuid_of(body_of(reply)["data"]["task_id"].get<std::string>());
            remember_worktrees(task_id);
            const auto first = first_agent_run(task_id);
            ASSERT_TRUE(first) << row.key;
            const auto done = wait_finished(first->id);
            EXPECT_EQ(done.status, models::ExecutionProcessStatus::Completed) << row.key << ": " << stored_stdout(done.id);
            const auto lines = file_lines(fake_log_);
            ASSERT_FALSE(lines.empty()) << row.key;
            EXPECT_TRUE(lines.front().starts_with(row.log_mark)) << row.key << ": " << lines.front();
            std::optional<models::ExecutorSession> session;
            EXPECT_TRUE(wait_until([&] {
                session = loop_.run(models::ExecutorSession::find_by_execution_process_id(pool(), done.id));
                return session && session->session_id;
            }, 20s)) << row.key;
            if (session) {
                EXPECT_EQ(session->session_id, row.session) << row.key;
            }
        }
    }

    // Reads the normalised conversation of `process` to its end; the document built.
    std::optional<Json> conversation(const Uuid& process) {
        WsClient ws(port_, "/api/execution-processes/" + process.to_string() + "/normalized-logs/ws");
        EXPECT_NE(ws.head().find(" 101 "), std::string::npos) << ws.head();
        Json doc = {{"entries", Json::array()}};
        for (;;) {
            auto text = ws.next_text();
            if (!text) return std::nullopt;
            const Json frame = Json::parse(*text);
            if (frame == Json{{"finished", true}}) return doc;
            doc = doc.patch(frame.at("JsonPatch"));
        }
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
        {"CURSOR", override_of((scripts_ / "quick-cursor").string()), "cursor: ", "cur-1"},
    };
    run_table(rows);
}

// Each agent's fake floods both streams with a long and a deep line first: the server
// keeps answering, and the turn's conversation opens from the live store and again
// when it is rebuilt from the stored log.
TEST_F(AgentStartTable, LongAndDeepLinesOfEveryAgentLeaveTheServerAnsweringAndTheConversationReadable) {
    const std::string fakes = kFakes.string();
    write_script(scripts_ / "flood", kFlood);
    const auto flooded = [&](const std::string& command) {
        return override_of("/bin/sh '" + (scripts_ / "flood").string() + "' " + command);
    };
    const std::string acp = "node '" + (kFakes / "acp" / "fake_acp_agent.mjs").string() + "'";
    std::vector<AgentRow> rows = {
        {"CLAUDE_CODE",
         R"({"dangerously_skip_permissions":true,"base_command_override":)" +
             Json("/bin/sh '" + (scripts_ / "flood").string() + "' '" + (scripts_ / "quick-claude").string() + "'")
                 .dump() +
             "}",
         "", ""},
        {"OPENCODE", flooded("/usr/bin/python3 '" + fakes + "/opencode/fake_opencode.py'"), "", ""},
        {"AMP", flooded("/bin/sh '" + fakes + "/amp/fake_amp.sh'"), "", ""},
        {"COPILOT", flooded("/bin/sh '" + fakes + "/copilot/fake_copilot.sh'"), "", ""},
        {"KIV_CLI", flooded("/bin/sh '" + fakes + "/kivcli/palvirex'"), "", ""},
        {"CODEX", flooded("/usr/bin/python3 '" + fakes + "/codex/fake_app_server.py'"), "", ""},
        {"CURSOR", flooded("'" + (scripts_ / "quick-cursor").string() + "'"), "", ""},
    };
    if (std::filesystem::exists(kAcpSdk)) {
        rows.push_back({"GEMINI", flooded(acp), "", ""});
        rows.push_back({"QWEN_CODE", flooded(acp), "", ""});
    } else {
        ADD_FAILURE() << "@agentclientprotocol/sdk is not installed in .cache: Gemini and Qwen Code not run";
    }
    use_profiles(rows);
    auto project = registered_project();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        auto reply = create_and_start(project, row.key);
        ASSERT_EQ(reply.status, 200) << reply.body;
        const auto task_id = uuid_of(body_of(reply)["data"]["task_id"].get<std::string>());
        remember_worktrees(task_id);
        const auto first = first_agent_run(task_id);
        ASSERT_TRUE(first);
        const auto done = wait_finished(first->id);
        EXPECT_EQ(call("GET", "/api/tasks/" + task_id.to_string()).status, 200);

        const auto live = conversation(done.id);
        ASSERT_TRUE(live);
        wait_released(done.id);
        const auto rebuilt = conversation(done.id);
        ASSERT_TRUE(rebuilt);
        EXPECT_FALSE(rebuilt->empty());
        // Rebuilt, the stderr text may be cut into entries elsewhere and interleave with
        // stdout's otherwise (both follow read timing), but none of it is lost: the long
        // line's characters all come back, and its error entry with them.
        const auto long_line = [](const Json& doc) {
            std::size_t xs = 0;
            bool error_entry = false;
            for (const auto& e : doc["entries"]) {
                const auto text = e["content"].value("content", std::string());
                xs += static_cast<std::size_t>(std::count(text.begin(), text.end(), 'x'));
                error_entry = error_entry || text.starts_with("ERROR 2025-01-01T10:00:00");
            }
            return std::make_pair(xs, error_entry);
        };
        const auto [live_xs, live_error] = long_line(*live);
        EXPECT_GE(live_xs, 100000u);
        EXPECT_TRUE(live_error);
        EXPECT_EQ(long_line(*rebuilt), std::make_pair(live_xs, live_error));
    }
}

// The ACP agents run the stand-in built on the protocol's SDK, installed by scripts/setup.
TEST_F(AgentStartTable, AcpAgentsRunTheirStandInFromTheirProfiles) {
    if (!std::filesystem::exists(kAcpSdk)) GTEST_SKIP() << "@agentclientprotocol/sdk is not installed in .cache";
    const std::string agent = (kFakes / "acp" / "fake_acp_agent.mjs").string();
    const std::vector<AgentRow> rows = {
        {"GEMINI", override_of("node '" + agent + "'"), R"({"method":"initialize",)", "fake-session-1"},
        {"QWEN_CODE", override_of("node '" + agent + "'"), R"({"method":"initialize",)", "fake-session-1"},
    };
    run_table(rows);
}

}  // namespace
}  // namespace orvanta::testing
