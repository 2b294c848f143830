// An ACP agent (Gemini, Qwen Code) whose own program dies mid-prompt while the
// process the server started for it may live on, as the real agents' wrappers do:
// the run ends failed, with the wrapper's exit when it follows its program, and its
// conversation says that the program ended before the turn did.

#include "local_deployment/fixture.hpp"

#include "executors/profile.hpp"
#include "support/marked_processes.hpp"
#include "utils/port_file.hpp"
#include "utils/shell.hpp"

namespace orvanta::testing {
namespace {

using models::ExecutionProcessStatus;

const std::filesystem::path kSource(ORVANTA_SOURCE_DIR);
const std::filesystem::path kSdk =
    kSource / ".cache" / "npm" / "acp-sdk" / "node_modules" / "@agentclientprotocol" / "sdk" / "dist" / "acp.js";
const std::filesystem::path kAgent = kSource / "tests" / "executors" / "data" / "acp" / "fake_acp_agent.mjs";

struct DeathCase {
    const char* name;
    const char* death;     // FAKE_ACP_DIE: a signal's name or an exit code
    bool wrapper_follows;  // the wrapper exits with its program's status, or lives on
    std::optional<std::int64_t> exit_code;  // none: a wrapper that lives on tells nothing
};

class AcpRunEndTest : public DeploymentFixture, public ::testing::WithParamInterface<DeathCase> {
protected:
    void SetUp() override {
        DeploymentFixture::SetUp();
        if (!std::filesystem::exists(kSdk)) GTEST_SKIP() << "@agentclientprotocol/sdk is not installed in .cache";
        if (!utils::shell::find_in_path("node")) GTEST_SKIP() << "node is not installed";
        ::setenv("ACP_SDK", kSdk.c_str(), 1);
        ::setenv("FAKE_ACP_LOG", (env_.root() / "agent.jsonl").c_str(), 1);
        ::setenv("FAKE_ACP_MODE", "die", 1);
    }
    void TearDown() override {
        DeploymentFixture::TearDown();
        for (const char* v : {"ACP_SDK", "FAKE_ACP_LOG", "FAKE_ACP_MODE", "FAKE_ACP_DIE"}) ::unsetenv(v);
        std::filesystem::remove(env_.data_dir() / "profiles.json");
        executors::ExecutorConfigs::reload();
    }

    void use_wrapper(bool follows) {
        // A wrapper that follows exits with its program's status; one that lives on lets
        // go of the pipes and stays.
        const std::string node = "node '" + kAgent.string() + "'";
        write_script(scripts_ / "fake-gemini",
                     follows ? node + "\nexit $?\n" : node + "\nexec >/dev/null 2>&1 </dev/null\nexec sleep 313\n");
        write_file(env_.data_dir() / "profiles.json",
                   R"({"executors":{"GEMINI":{"DEFAULT":{"GEMINI":{"base_command_override":")" +
                       (scripts_ / "fake-gemini").string() + R"(","yolo":true}}}}})");
        executors::ExecutorConfigs::reload();
        utils::port_file::write_port_file_sync(1);
    }

    std::string stored_stderr(const Uuid& id) {
        std::string err;
        for (const auto& m : stored_log(id))
            if (auto* s = m.get_if<utils::log_msg::Stderr>()) err += s->text;
        return err;
    }
};

TEST_P(AcpRunEndTest, AProgramThatDiesMidPromptFailsItsRun) {
    const auto& c = GetParam();
    ::setenv("FAKE_ACP_DIE", c.death, 1);
    use_wrapper(c.wrapper_follows);
    start();
    auto chat = make_chat(make_task(make_project()), std::string("run the tool"));
    const auto started = loop_.run(
        container().start_chat(chat, executors::ExecutorProfileId{executors::BaseCodingAgent::Gemini, std::nullopt}));
    const auto row = wait_finished(started.id);
    EXPECT_EQ(row.status, ExecutionProcessStatus::Failed);
    EXPECT_EQ(row.exit_code, c.exit_code);
    wait_released(started.id);
    EXPECT_EQ(marked_processes(started.id.to_string()), std::vector<pid_t>{});
    const std::string err = stored_stderr(started.id);
    EXPECT_NE(err.find("The agent's program ended before its turn did"), std::string::npos) << err;
    // The tool was under way: its entry stays as the agent left it, in a run that failed.
    EXPECT_NE(stored_stdout(started.id).find("run_shell_command-1"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    EveryDeath, AcpRunEndTest,
    ::testing::Values(DeathCase{"SigkillWrapperLives", "SIGKILL", false, std::nullopt},
                      DeathCase{"SigtermWrapperLives", "SIGTERM", false, std::nullopt},
                      DeathCase{"ExitWrapperLives", "3", false, std::nullopt},
                      DeathCase{"SigkillWrapperFollows", "SIGKILL", true, 137},
                      DeathCase{"SigtermWrapperFollows", "SIGTERM", true, 143},
                      DeathCase{"ExitWrapperFollows", "3", true, 3},
                      DeathCase{"ExitZeroWrapperFollows", "0", true, 0}),
    [](const ::testing::TestParamInfo<DeathCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvanta::testing
