// Many agent runs at once whose end-of-turn signal and child exit come together: the
// child either exits as it ends its turn or lingers until its group is ended.
// Every run ends once, as a success, and lets go of its process.

#include "local_deployment/fixture.hpp"

#include "executors/profile.hpp"
#include "utils/port_file.hpp"

namespace orvanta::testing {
namespace {

using models::ExecutionProcessStatus;

// The Codex app-server stand-in plays one turn that ends with "task_complete", the
// executor's end-of-turn signal. Runs whose task title says "linger" keep the server
// up until its group is ended; the others exit as the signal goes out.
constexpr const char* kFakeCodex = R"SH(
dir=$(dirname "$0")
case "$PWD" in
  *linger*) export FAKE_CODEX_SCRIPT="$dir/stay.jsonl" ;;
  *) export FAKE_CODEX_SCRIPT="$dir/exit.jsonl" ;;
esac
exec /usr/bin/python3 "$FAKE_CODEX_SERVER"
)SH";

constexpr const char* kTurn =
    R"({"method":"codex/event/agent_message","params":{"id":"1","msg":{"type":"agent_message","message":"Done."},"conversationId":"@CONV@"}})"
    "\n"
    R"({"method":"codex/event/task_complete","params":{"id":"1","msg":{"type":"task_complete","last_agent_message":"Done."},"conversationId":"@CONV@"}})"
    "\n";

class ExitRaceStressTest : public DeploymentFixture {
protected:
    void SetUp() override {
        DeploymentFixture::SetUp();
        write_script(scripts_ / "fake-codex", kFakeCodex);
        write_file(scripts_ / "stay.jsonl", kTurn);
        write_file(scripts_ / "exit.jsonl", std::string(kTurn) + R"({"fake":"exit"})" + "\n");
        ::setenv("FAKE_CODEX_SERVER", ORVANTA_SOURCE_DIR "/tests/executors/data/codex/fake_app_server.py", 1);
        ::setenv("FAKE_CODEX_LOG", (env_.root() / "fake-codex.log").c_str(), 1);
        write_file(env_.data_dir() / "profiles.json",
                   R"({"executors":{"CODEX":{"DEFAULT":{"display_name":"Fake","CODEX":{"base_command_override":")" +
                       (scripts_ / "fake-codex").string() + R"("}}}}})");
        executors::ExecutorConfigs::reload();
        utils::port_file::write_port_file_sync(1);
    }
    void TearDown() override {
        DeploymentFixture::TearDown();
        ::unsetenv("FAKE_CODEX_SERVER");
        ::unsetenv("FAKE_CODEX_LOG");
        std::filesystem::remove(env_.data_dir() / "profiles.json");
        executors::ExecutorConfigs::reload();
    }
};

TEST_F(ExitRaceStressTest, ExitsRacingEndOfTurnSignalsEndEachRunOnce) {
    constexpr int kRuns = 12;
    start();
    auto project = make_project();
    const executors::ExecutorProfileId codex{executors::BaseCodingAgent::Codex, std::nullopt};
    std::vector<models::ExecutionProcess> started;
    for (int i = 0; i < kRuns; ++i) {
        auto task = make_task(project, (i % 2 ? "linger " : "exit ") + std::to_string(i));
        auto chat = make_chat(task, std::string("Finish the turn"));
        started.push_back(loop_.run(container().start_chat(chat, codex)));
    }
    for (const auto& p : started) {
        SCOPED_TRACE(p.id.to_string());
        const auto done = wait_finished(p.id);
        EXPECT_EQ(done.status, ExecutionProcessStatus::Completed);
        EXPECT_EQ(done.exit_code, 0);
        wait_released(p.id);
    }
}

}  // namespace
}  // namespace orvanta::testing
