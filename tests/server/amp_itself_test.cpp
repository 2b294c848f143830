// The pinned Amp itself in a task run by the server, offline: AMP_URL names a loopback
// stand-in of its service, which also answers the Messages calls Amp proxies through
// it. Three turns on one chat: a write, a follow-up that forks the thread and continues
// the fork, a turn stopped while its shell sleeps. The built-in profile allows every
// tool, so no turn waits for an approval. Skipped when the package is not in the cache.

#include "server/agent_itself_route.hpp"

#include "executors/command.hpp"
#include "utils/shell.hpp"

namespace orvanta::testing {
namespace {

const fs::path kAmp = fs::path(ORVANTA_SOURCE_DIR) / ".cache" / "agents" / "amp" / "node_modules" / "@sourcegraph" /
                      "amp" / "dist" / "main.js";

class AmpItself : public AgentItselfRoute {
protected:
    void SetUp() override {
        if (!fs::exists(kAmp)) GTEST_SKIP() << "@sourcegraph/amp@0.0.1767830505-ga62310 is not installed in .cache (scripts/setup)";
        const auto node = utils::shell::find_in_path("node");
        if (!node) GTEST_SKIP() << "node is not installed";
        DeploymentFixture::SetUp();
        set_env("AMP_URL", api_.base_url());
        set_env("AMP_API_KEY", "test-not-a-key");
        set_env("AMP_SKIP_UPDATE_CHECK", "1");
        const std::string command = executors::shell_word(node->string()) + " " + executors::shell_word(kAmp.string());
        start_server("AMP", {{"dangerously_allow_all", true}, {"base_command_override", command}});
    }

    ModelApiStandIn api_;
};

TEST_F(AmpItself, WritesThenContinuesAForkOfTheThreadThenStopsMidTurn) {
    const auto first = start_task("WRITE_FILE please");
    const auto done = wait_finished(first.process_id, 120s);
    ASSERT_EQ(done.status, models::ExecutionProcessStatus::Completed) << output_of(first.process_id);
    wait_released(first.process_id);
    EXPECT_EQ(read_file(worktree_of(first.chat_id) / "out.txt"), "written\n");
    const auto thread = session_of(first.process_id);
    ASSERT_TRUE(thread && thread->starts_with("T-")) << stored_stdout(first.process_id);

    expect_command_and_answer(first.process_id, "out.txt");

    // The follow-up continues a fork of the thread, which carries the earlier turn.
    const Uuid second = follow_up(first.chat_id, "WRITE_FILE again");
    const auto done2 = wait_finished(second, 120s);
    ASSERT_EQ(done2.status, models::ExecutionProcessStatus::Completed) << output_of(second);
    wait_released(second);
    const auto fork = session_of(second);
    ASSERT_TRUE(fork && fork->starts_with("T-"));
    EXPECT_NE(fork, thread);
    EXPECT_TRUE(api_.some_call_holds({"WRITE_FILE please", "WRITE_FILE again"}));
    expect_command_and_answer(second, "out.txt");

    stop_mid_turn(follow_up(first.chat_id, "SLEEP_313 now"));
}

}  // namespace
}  // namespace orvanta::testing
