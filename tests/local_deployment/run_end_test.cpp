// However an agent's run ends, what it started ends with it before its row says so:
// the agent killed or exiting mid-tool, or finishing its turn while it lives on. The
// fake agents' tool leaves three processes behind: one in a session of its own, one
// in a group of its own, one in the agent's own group.

#include "local_deployment/fixture.hpp"

#include <csignal>

#include "executors/profile.hpp"
#include "support/fake_claude.hpp"
#include "support/marked_processes.hpp"
#include "utils/port_file.hpp"

namespace orvanta::testing {
namespace {

using models::ExecutionProcessStatus;

const std::filesystem::path kFakes = std::filesystem::path(ORVANTA_TEST_DATA).parent_path() / "executors" / "data";

// Starts the tool's three processes, each noting its pid in $RUN_END_PIDS, and waits
// until all three run.
constexpr const char* kTool = R"SH(
ulimit -c 0
setsid sh -c 'echo $$ >> "$RUN_END_PIDS"; exec sleep 313' &
python3 -c 'import os, sys
os.setpgid(0, 0)
open(os.environ["RUN_END_PIDS"], "a").write("%d\n" % os.getpid())
os.execvp("sleep", ["sleep", "313"])' &
sh -c 'echo $$ >> "$RUN_END_PIDS"; exec sleep 313' &
while [ "$(wc -l < "$RUN_END_PIDS" 2>/dev/null || echo 0)" -lt 3 ]; do sleep 0.05; done
)SH";

// A Claude Code that answers its start, announces a Bash tool, runs it and then ends
// as $RUN_END says, the tool still running.
std::string fake_claude() {
    return testing::claude_script(R"SH(
printf '{"type":"system","subtype":"init","session_id":"s","cwd":"%s","tools":[],"model":"fake"}\n' "$PWD"
printf '{"type":"assistant","message":{"id":"m","type":"message","role":"assistant","model":"fake","content":[{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"sleep 313"}}]},"session_id":"s"}\n'
)SH") + kTool + R"SH(
case "$RUN_END" in
  kill) kill -KILL $$ ;;
  abort) kill -ABRT $$ ;;
  exit) exit 5 ;;
esac
)SH";
}

enum class Ending { Sigkill, Sigabrt, ExitsByItself, EndOfTurn };

struct EndingCase {
    Ending ending;
    const char* name;
    ExecutionProcessStatus status;
    std::optional<std::int64_t> exit_code;
};

class RunEndTest : public DeploymentFixture, public ::testing::WithParamInterface<EndingCase> {
protected:
    void SetUp() override {
        DeploymentFixture::SetUp();
        pids_ = env_.root() / "tool-pids";
        ::setenv("RUN_END_PIDS", pids_.c_str(), 1);
        ::setenv("FAKE_CODEX_LOG", (env_.root() / "codex.log").c_str(), 1);
        ::setenv("FAKE_CODEX_SCRIPT", (kFakes / "codex" / "follow_up.jsonl").c_str(), 1);
    }
    void TearDown() override {
        DeploymentFixture::TearDown();
        for (const char* v : {"RUN_END_PIDS", "RUN_END", "FAKE_CODEX_LOG", "FAKE_CODEX_SCRIPT"}) ::unsetenv(v);
        std::filesystem::remove(env_.data_dir() / "profiles.json");
        executors::ExecutorConfigs::reload();
    }

    // Claude Code for the agent's own ends; for the end of a turn, the Codex stand-in,
    // which stays while the server lets it (its leader lives on past its input).
    void use_agent(Ending ending) {
        write_script(scripts_ / "fake-claude", fake_claude());
        write_script(scripts_ / "fake-codex", std::string(kTool) + "/usr/bin/python3 '" +
                                                  (kFakes / "codex" / "fake_app_server.py").string() +
                                                  "'\nexec sleep 313\n");
        const bool codex = ending == Ending::EndOfTurn;
        const std::string agent = codex ? "CODEX" : "CLAUDE_CODE";
        const std::string command = (scripts_ / (codex ? "fake-codex" : "fake-claude")).string();
        const std::string settings = R"({"base_command_override":")" + command + "\"" +
                                     (codex ? "" : R"(,"dangerously_skip_permissions":true)") + "}";
        write_file(env_.data_dir() / "profiles.json",
                   R"({"executors":{")" + agent + R"(":{"DEFAULT":{")" + agent + R"(":)" + settings + "}}}}");
        executors::ExecutorConfigs::reload();
        utils::port_file::write_port_file_sync(1);
    }

    std::vector<pid_t> tool_pids() {
        std::ifstream in(pids_);
        std::vector<pid_t> out;
        for (pid_t p; in >> p;) out.push_back(p);
        return out;
    }

    std::filesystem::path pids_;
};

TEST_P(RunEndTest, NoProcessOfTheRunOutlivesItsRow) {
    const auto& c = GetParam();
    const char* how = c.ending == Ending::Sigkill ? "kill" : c.ending == Ending::Sigabrt ? "abort" : "exit";
    ::setenv("RUN_END", c.ending == Ending::EndOfTurn ? "" : how, 1);
    use_agent(c.ending);
    start();
    auto task = make_task(make_project());
    auto chat = make_chat(task, std::string("run the tool"));
    const executors::BaseCodingAgent agent =
        c.ending == Ending::EndOfTurn ? executors::BaseCodingAgent::Codex : executors::BaseCodingAgent::ClaudeCode;
    const auto started = loop_.run(container().start_chat(chat, executors::ExecutorProfileId{agent, std::nullopt}));

    const auto row = wait_finished(started.id);
    // Read the moment the row says the run is over: nothing of it runs any more.
    const auto left = marked_processes(started.id.to_string());
    const auto pids = tool_pids();
    EXPECT_EQ(left, std::vector<pid_t>{});
    ASSERT_EQ(pids.size(), 3u) << stored_stdout(started.id);
    for (const pid_t pid : pids) EXPECT_TRUE(process_ended(pid)) << pid;
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.exit_code, c.exit_code);
    wait_released(started.id);
}

INSTANTIATE_TEST_SUITE_P(
    EveryEnd, RunEndTest,
    ::testing::Values(EndingCase{Ending::Sigkill, "KilledBySigkill", ExecutionProcessStatus::Failed, -1},
                      EndingCase{Ending::Sigabrt, "KilledBySigabrt", ExecutionProcessStatus::Failed, -1},
                      EndingCase{Ending::ExitsByItself, "ExitsByItself", ExecutionProcessStatus::Failed, 5},
                      EndingCase{Ending::EndOfTurn, "EndOfTurn", ExecutionProcessStatus::Completed, 0}),
    [](const ::testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

// A run whose start fails half-way has its row written already: the row is listed, so
// its log can be read, and it tells why.
class StartFailureTest : public DeploymentFixture {};

TEST_F(StartFailureTest, ARowThatFailedToStartCanBeStreamedAndSaysWhy) {
    start();
    auto task = make_task(make_project());
    auto chat = make_chat(task);  // no worktree: the start fails after the row is written
    EXPECT_THROW(loop_.run(container().start_execution(chat, script("true"),
                                                       models::ExecutionProcessRunReason::SetupScript)),
                 std::exception);
    auto rows = loop_.run(models::ExecutionProcess::find_by_chat_id(pool(), chat.id, false));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, ExecutionProcessStatus::Failed);

    auto raw = loop_.run(container().stream_raw_logs(rows[0].id));
    ASSERT_TRUE(raw) << "a listed row without a log";
    std::string text;
    while (auto item = loop_.run(raw->next())) {
        if (!item->ok()) break;
        if (const auto* e = item->value().get_if<utils::log_msg::Stderr>()) text += e->text;
    }
    EXPECT_EQ(text, "Failed to start execution: Container ref not found for task chat");
}

// The moment a running row is listed its conversation can be followed: its store is
// there before the row.
TEST_F(StartFailureTest, ARunningRowIsStreamableTheMomentItIsListed) {
    start();
    auto task = make_task(make_project());
    auto chat = chat_with_worktree(task);
    auto events = deployment_->events_msg_store()->history_plus_stream();
    auto starting = std::async(std::launch::async, [&] {
        return loop_.run(container().start_execution(chat, script("sleep 313"),
                                                     models::ExecutionProcessRunReason::DevServer));
    });
    std::optional<Uuid> listed;
    bool streamable = false;
    while (!listed) {
        auto item = loop_.run(events.next(), std::chrono::seconds(30));
        ASSERT_TRUE(item && item->ok());
        const auto* patch = item->value().get_if<utils::log_msg::JsonPatch>();
        if (!patch) continue;
        for (const auto& op : patch->patch) {
            const std::string path = op.value("path", "");
            if (op.value("op", "") != "add" || !path.starts_with("/execution_processes/")) continue;
            listed = Uuid::parse(path.substr(std::string("/execution_processes/").size()));
            // Asked at once, before the start has gone any further.
            streamable = loop_.run(container().stream_normalized_logs(*listed)).has_value();
            break;
        }
    }
    EXPECT_TRUE(streamable);
    auto p = starting.get();
    EXPECT_EQ(p.id, *listed);
    loop_.run(container().stop_execution(p));
}

}  // namespace
}  // namespace orvanta::testing
