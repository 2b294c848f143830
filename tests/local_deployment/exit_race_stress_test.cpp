// Many agent runs at once whose end-of-turn signal and child exit come together: the
// child either exits right after its result line or lingers until its group is ended.
// Every run ends once, as a success, and lets go of its process.

#include "local_deployment/fixture.hpp"

#include "deployment/container_error.hpp"
#include "executors/profile.hpp"
#include "utils/port_file.hpp"

namespace orvanta::testing {
namespace {

using models::ExecutionProcessStatus;

constexpr const char* kFakeClaude = R"SH(
while IFS= read -r line; do
  case "$line" in
    *'"type":"control_request"'*)
      id=$(printf '%s' "$line" | sed -n 's/.*"request_id":"\([^"]*\)".*/\1/p')
      printf '{"type":"control_response","response":{"subtype":"success","request_id":"%s","response":{}}}\n' "$id" ;;
    *'"type":"user"'*)
      prompt=$line; break ;;
  esac
done
printf '{"type":"system","subtype":"init","session_id":"s","cwd":"%s","tools":[],"model":"fake"}\n' "$PWD"
printf '{"type":"result","subtype":"success","is_error":false,"duration_ms":1,"num_turns":1,"result":"done","session_id":"s"}\n'
case "$prompt" in *linger*) exec sleep 30 ;; esac
)SH";

class ExitRaceStressTest : public DeploymentFixture {
protected:
    void SetUp() override {
        DeploymentFixture::SetUp();
        write_script(scripts_ / "fake-claude", kFakeClaude);
        write_file(env_.data_dir() / "profiles.json",
                   R"({"executors":{"CLAUDE_CODE":{"DEFAULT":{"display_name":"Fake","CLAUDE_CODE":{"base_command_override":")" +
                       (scripts_ / "fake-claude").string() + R"(","dangerously_skip_permissions":true}}}}})");
        executors::ExecutorConfigs::reload();
        utils::port_file::write_port_file_sync(1);
    }
    void TearDown() override {
        DeploymentFixture::TearDown();
        std::filesystem::remove(env_.data_dir() / "profiles.json");
        executors::ExecutorConfigs::reload();
    }
};

TEST_F(ExitRaceStressTest, ExitsRacingEndOfTurnSignalsEndEachRunOnce) {
    constexpr int kRuns = 12;
    start();
    auto project = make_project();
    const executors::ExecutorProfileId claude{executors::BaseCodingAgent::ClaudeCode, std::nullopt};
    std::vector<models::ExecutionProcess> started;
    for (int i = 0; i < kRuns; ++i) {
        auto task = make_task(project, "run " + std::to_string(i));
        auto chat = make_chat(task, std::string(i % 2 ? "linger please" : "exit please"));
        try {
            started.push_back(loop_.run(container().start_chat(chat, claude)));
        } catch (const deployment::ContainerError& e) {
            if (std::string(e.what()).find("not part of this build") != std::string::npos) {
                GTEST_SKIP() << "the Claude Code executor is not built yet: " << e.what();
            }
            throw;
        }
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
