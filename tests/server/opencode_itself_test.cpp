// The pinned OpenCode itself in a task run by the server, offline: its provider is a
// Chat Completions stand-in on loopback, its share service the executor's own bridge.
// Three turns on one chat: a write, a follow-up that continues the session, a turn
// stopped while its shell sleeps. OpenCode's own permissions allow every tool, so no
// turn waits for an approval. Skipped when the packages are not in the cache.

#include "server/agent_itself_route.hpp"

#include "executors/command.hpp"
#include "utils/shell.hpp"

namespace orvanta::testing {
namespace {

const fs::path kAgents = fs::path(ORVANTA_SOURCE_DIR) / ".cache" / "agents";
const fs::path kOpencode = kAgents / "opencode" / "node_modules" / "opencode-ai" / "bin" / "opencode";
const fs::path kProvider = kAgents / "opencode-provider" / "node_modules";

class OpenCodeItself : public AgentItselfRoute {
protected:
    void SetUp() override {
        if (!fs::exists(kOpencode)) GTEST_SKIP() << "opencode-ai@0.5.29 is not installed in .cache (scripts/setup)";
        if (!fs::exists(kProvider / "@ai-sdk" / "openai-compatible"))
            GTEST_SKIP() << "@ai-sdk/openai-compatible is not installed in .cache (scripts/setup)";
        if (!utils::shell::find_in_path("rg")) GTEST_SKIP() << "ripgrep is not installed (scripts/setup)";
        if (!utils::shell::find_in_path("node")) GTEST_SKIP() << "node is not installed";
        DeploymentFixture::SetUp();
        // A provider of its own, whose SDK OpenCode finds in its cache as it left it: the
        // cache's version and the package list are those OpenCode writes, so it neither
        // wipes the folder nor fetches anything.
        const Json config = {
            {"$schema", "https://opencode.ai/config.json"},
            {"autoupdate", false},
            {"model", "standin/stand-in-model"},
            {"provider",
             {{"standin",
               {{"npm", "@ai-sdk/openai-compatible"},
                {"name", "Stand-in"},
                {"options", {{"baseURL", api_.base_url() + "/v1"}, {"apiKey", "test-not-a-key"}}},
                {"models", {{"stand-in-model", {{"name", "Stand-in model"}}}}}}}}}};
        write_file(env_.root() / "config" / "opencode" / "opencode.json", config.dump());
        const fs::path cache = env_.root() / "cache" / "opencode";
        fs::create_directories(cache);
        write_file(cache / "version", "9");
        write_file(cache / "package.json", R"({"dependencies":{"@ai-sdk/openai-compatible":"latest"}})");
        fs::create_directory_symlink(kProvider, cache / "node_modules");
        set_env("OPENCODE_DISABLE_DEFAULT_PLUGINS", "1");
        start_server("OPENCODE", {{"base_command_override", executors::shell_word(kOpencode.string()) + " run"}});
    }

    ModelApiStandIn api_;
};

TEST_F(OpenCodeItself, WritesThenContinuesTheSessionThenStopsMidTurn) {
    const auto first = start_task("WRITE_FILE please");
    const auto done = wait_finished(first.process_id, 120s);
    ASSERT_EQ(done.status, models::ExecutionProcessStatus::Completed) << output_of(first.process_id);
    wait_released(first.process_id);
    const fs::path worktree = worktree_of(first.chat_id);
    EXPECT_EQ(read_file(worktree / "out.txt"), "written\n");
    const auto session = session_of(first.process_id);
    ASSERT_TRUE(session && session->starts_with("ses_")) << stored_stdout(first.process_id);

    expect_command_and_answer(first.process_id, "out.txt");

    // The follow-up continues the same session: OpenCode sends it the earlier turn.
    const Uuid second = follow_up(first.chat_id, "WRITE_FILE again");
    const auto done2 = wait_finished(second, 120s);
    ASSERT_EQ(done2.status, models::ExecutionProcessStatus::Completed) << output_of(second);
    wait_released(second);
    EXPECT_EQ(session_of(second), session);
    EXPECT_TRUE(api_.some_call_holds({"WRITE_FILE please", "WRITE_FILE again"}));
    expect_command_and_answer(second, "out.txt");

    stop_mid_turn(follow_up(first.chat_id, "SLEEP_313 now"));
}

}  // namespace
}  // namespace orvanta::testing
