#include <gtest/gtest.h>

#include "executors/command.hpp"
#include "executors/agents/coding_agent.hpp"
#include "executors/profile.hpp"
#include "support.hpp"
#include "utils/json/record.hpp"

namespace orvanta::executors {
namespace {

using testing::AgentEnv;

TEST(ShellWord, QuotesEverythingButPlainWords) {
    const std::pair<std::string, std::string> cases[] = {
        {"claude-opus-4-5", "claude-opus-4-5"},
        {"--permission-prompt-tool=stdio", "--permission-prompt-tool=stdio"},
        {"a/b.c_d:e+f,g", "a/b.c_d:e+f,g"},
        {"", "''"},
        {"two words", "'two words'"},
        {"it's", "'it'\\''s'"},
        {"$(touch pwned)", "'$(touch pwned)'"},
        {"`id`", "'`id`'"},
        {"a;b", "'a;b'"},
        {"line\nbreak", "'line\nbreak'"},
        {"naïve", "'naïve'"},
        {"*", "'*'"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(shell_word(in), out) << in;
    // No command line can carry a NUL: the spawn fails instead of passing a cut word.
    EXPECT_THROW(shell_word(std::string("a\0b", 3)), ExecutorError);
}

TEST(CommandBuilder, BuildsBaseParametersAndOverridesInOrder) {
    EXPECT_EQ(CommandBuilder("npx -y pkg@1").build_initial(), "npx -y pkg@1");
    EXPECT_EQ(CommandBuilder("base").params({"-a", "-b"}).build_initial(), "base -a -b");

    CmdOverrides o;
    o.base_command_override = "other --flag";
    o.additional_params = std::vector<std::string>{"--extra"};
    EXPECT_EQ(apply_overrides(CommandBuilder("base").params({"-a", "-b"}), o).build_initial(), "other --flag -a -b --extra");

    // extend_params creates the list; params replaces it.
    EXPECT_EQ(CommandBuilder("b").extend_params({"-x"}).build_initial(), "b -x");
    EXPECT_EQ(CommandBuilder("b").extend_params({"-x"}).params({"-y"}).build_initial(), "b -y");
}

TEST(CommandBuilder, OverrideEdgeCases) {
    CmdOverrides empty_list;
    empty_list.additional_params = std::vector<std::string>{};
    EXPECT_EQ(apply_overrides(CommandBuilder("b").params({"-a"}), empty_list).build_initial(), "b -a");
    EXPECT_EQ(apply_overrides(CommandBuilder("b").params({"-a"}), CmdOverrides{}).build_initial(), "b -a");
    EXPECT_NE(empty_list, CmdOverrides{});

    CmdOverrides empty_base;
    empty_base.base_command_override = "";
    EXPECT_EQ(apply_overrides(CommandBuilder("b").params({"-a"}), empty_base).build_initial(), " -a");

    // Override parameters are shell text on purpose; values the agent adds are one word each.
    CmdOverrides shell;
    shell.additional_params = std::vector<std::string>{"--dir $HOME/x", "2>/dev/null"};
    EXPECT_EQ(apply_overrides(CommandBuilder("b").params({"--model", "my model"}), shell).build_initial(),
              "b --model 'my model' --dir $HOME/x 2>/dev/null");
}

TEST(CommandBuilder, FollowUpArgumentsAreOneWordEach) {
    auto b = CommandBuilder("agent").params({"-p"});
    EXPECT_EQ(b.build_follow_up({"--resume", "abc-123_DEF"}), "agent -p --resume abc-123_DEF");
    EXPECT_EQ(b.build_follow_up({"--resume", "a b'c"}), "agent -p --resume 'a b'\\''c'");
    EXPECT_EQ(b.build_follow_up({"--resume", ""}), "agent -p --resume ''");
    EXPECT_EQ(b.build_follow_up({}), b.build_initial());
}

template <class T>
T settings(std::string_view json) {
    return utils::json::from_text<T>(json);
}

// The command lines the built-in variants start with.
TEST(AgentCommands, BuiltInVariants) {
    AgentEnv env;
    testing::write_script(env.bin() / "palvirex", "#!/bin/sh\n");
    const auto configs = ExecutorConfigs::from_defaults();
    auto agent = [&](BaseCodingAgent a, const char* variant = nullptr) {
        return configs.get_coding_agent(ExecutorProfileId{a, variant ? std::optional<std::string>(variant) : std::nullopt})
            .value();
    };
    const std::string tail = "--verbose --output-format=stream-json --input-format=stream-json --include-partial-messages";
    EXPECT_EQ(agent(BaseCodingAgent::ClaudeCode).get_if<ClaudeCode>()->build_command_builder().build_initial(),
              "npx -y @anthropic-ai/claude-code@2.0.54 -p --dangerously-skip-permissions --model claude-opus-4-5 " + tail);
    EXPECT_EQ(agent(BaseCodingAgent::ClaudeCode, "SONNET_4_5").get_if<ClaudeCode>()->build_command_builder().build_initial(),
              "npx -y @anthropic-ai/claude-code@2.0.54 -p --dangerously-skip-permissions --model claude-sonnet-4-5 " + tail);
    EXPECT_EQ(agent(BaseCodingAgent::Amp).get_if<Amp>()->build_command_builder().build_initial(),
              "npx -y @sourcegraph/amp@0.0.1767830505-ga62310 --execute --stream-json --dangerously-allow-all");
    EXPECT_EQ(agent(BaseCodingAgent::Gemini).get_if<Gemini>()->build_command_builder().build_initial(),
              "npx -y @google/gemini-cli@0.20.0 --yolo --experimental-acp");
    EXPECT_EQ(agent(BaseCodingAgent::Codex).get_if<Codex>()->build_command_builder().build_initial(),
              "npx -y @openai/codex@0.63.0 app-server");
    EXPECT_EQ(agent(BaseCodingAgent::Codex, "5_1_HIGH").get_if<Codex>()->build_command_builder().build_initial(),
              "npx -y @openai/codex@0.63.0 app-server");
    EXPECT_EQ(agent(BaseCodingAgent::QwenCode).get_if<QwenCode>()->build_command_builder().build_initial(),
              "npx -y @qwen-code/qwen-code@0.1.3 --yolo --experimental-acp");
    EXPECT_EQ(agent(BaseCodingAgent::Cursor).get_if<Cursor>()->build_command_builder().build_initial(),
              "cursor-agent -p --output-format=stream-json --force --model auto");
    EXPECT_EQ(agent(BaseCodingAgent::Copilot).get_if<Copilot>()->build_command_builder("/tmp/copilot-logs").build_initial(),
              "npx -y @github/copilot@0.0.343 --no-color --log-level debug --log-dir /tmp/copilot-logs --allow-all-tools");
    const auto kiv = agent(BaseCodingAgent::KivCli);
    const std::string kiv_line = testing::run_fn([&] { return kiv.get_if<KivCli>()->build_command_builder(); }).build_initial();
    EXPECT_EQ(kiv_line, (env.bin() / "palvirex").string() +
                            " --dangerously-skip-permissions --output-format stream-json --verbose --model auto-plus");
}

TEST(AgentCommands, SettingsAndOverrides) {
    AgentEnv env;
    // Claude Code: plan or an approval service asks for permission prompts; the router changes the base.
    auto claude = settings<ClaudeCode>(R"({"plan": true, "approvals": true, "claude_code_router": true})");
    EXPECT_EQ(claude.build_command_builder().build_initial(),
              "npx -y @musistudio/claude-code-router@1.0.66 code -p --permission-prompt-tool=stdio "
              "--permission-mode=bypassPermissions --verbose --output-format=stream-json --input-format=stream-json "
              "--include-partial-messages");
    auto with_service = settings<ClaudeCode>(R"({"base_command_override": "my-claude", "claude_code_router": false})");
    with_service.attach_approval_service(std::make_shared<testing::ApproveAll>());
    EXPECT_EQ(with_service.build_command_builder().build_initial(),
              "my-claude -p --permission-prompt-tool=stdio --permission-mode=bypassPermissions --verbose "
              "--output-format=stream-json --input-format=stream-json --include-partial-messages");
    // An approval service changes nothing when permissions are skipped.
    auto skipping = settings<ClaudeCode>(R"({"dangerously_skip_permissions": true})");
    skipping.attach_approval_service(std::make_shared<testing::ApproveAll>());
    EXPECT_EQ(skipping.build_command_builder().build_initial().find("--permission-prompt-tool"), std::string::npos);

    EXPECT_EQ(settings<Gemini>(R"({"model": "flash", "additional_params": ["--debug"]})").build_command_builder().build_initial(),
              "npx -y @google/gemini-cli@0.20.0 --model gemini-2.5-flash --experimental-acp --debug");
    EXPECT_EQ(settings<Codex>(R"({"oss": true, "additional_params": ["-c", "x=1"]})").build_command_builder().build_initial(),
              "npx -y @openai/codex@0.63.0 app-server --oss -c x=1");
    EXPECT_EQ(settings<Amp>(R"({"dangerously_allow_all": false, "base_command_override": "amp"})").build_command_builder().build_initial(),
              "amp --execute --stream-json");
    EXPECT_EQ(settings<Opencode>(R"({"agent": "build", "model": "anthropic/claude-sonnet-4"})").build_command_builder().build_initial(),
              "npx -y opencode-ai@0.5.29 run --print-logs --log-level ERROR --model anthropic/claude-sonnet-4 --agent build");
    // Copilot's options follow their own order, not the record's.
    EXPECT_EQ(settings<Copilot>(R"({"model": "gpt-5", "allow_all_tools": true, "allow_tool": "shell", "deny_tool": "write",
                                    "add_dir": ["/a", "/b"], "disable_mcp_server": ["x"]})")
                  .build_command_builder("/logs")
                  .build_initial(),
              "npx -y @github/copilot@0.0.343 --no-color --log-level debug --log-dir /logs --allow-all-tools --model gpt-5 "
              "--allow-tool shell --deny-tool write --add-dir /a --add-dir /b --disable-mcp-server x");
    // A set base override is the kivcli program itself: nothing is searched for.
    auto kiv = settings<KivCli>(R"({"base_command_override": "/opt/my kiv/kivcli", "model": "m"})");
    EXPECT_EQ(testing::run_fn([&] { return kiv.build_command_builder(); }).build_initial(),
              "/opt/my kiv/kivcli --dangerously-skip-permissions --output-format stream-json --verbose --model m");
}

TEST(AgentCommands, KivCliWithoutProgramFails) {
    AgentEnv env;
    ::setenv("PATH", env.bin().c_str(), 1);
    KivCli kiv;
    try {
        (void)testing::run_fn([&] { return kiv.build_command_builder(); });
        FAIL() << "expected ExecutorError";
    } catch (const ExecutorError& e) {
        EXPECT_EQ(e.kind(), ExecutorError::Kind::SpawnError);
        EXPECT_TRUE(std::string(e.what()).starts_with("Palvirex executable not found."));
    }
}

}  // namespace
}  // namespace orvanta::executors
