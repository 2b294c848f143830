/*
 * Pins the JSON form of the agent settings from both sides: text that is decoded and written back
 * must match exactly, and text the decoder refuses must give an exact message. The table tests
 * hand one agent key and one settings text at a time to a helper, which wraps them into a
 * one-member document, so no case depends on another. The other tests decode single records to
 * compare them, or check the enclosing one-member object, the data kept for an agent, and how an
 * appended prompt is joined.
 */
#include <gtest/gtest.h>

#include "executors/agents/coding_agent.hpp"
#include "utils/json/record.hpp"
#include "support.hpp"
#include "utils/json/writer.hpp"

namespace orvanta::executors {
namespace {

namespace json = utils::json;

// Reads `settings` under `key` as a CodingAgent and writes it back compactly.
std::string round_trip(std::string_view key, std::string_view settings) {
    // Both parts are spliced in unescaped, so `settings` must already be JSON text: "AMP" with
    // "{}" becomes {"AMP":{}}.
    const std::string doc = "{\"" + std::string(key) + "\":" + std::string(settings) + "}";
    // Only the inner record is written, so the expected texts carry no agent key.
    return json::to_compact(settings_to_json(json::from_text<CodingAgent>(doc)));
}

// Gives the decoder's message for a document that should be refused. One that decodes after all
// yields "(no error)", which equals no expected message, so the case fails visibly instead of
// passing.
std::string read_error(std::string_view key, std::string_view settings) {
    const std::string doc = "{\"" + std::string(key) + "\":" + std::string(settings) + "}";
    try {
        (void)json::from_text<CodingAgent>(doc);
    } catch (const json::DecodeError& e) {
        return e.message();
    }
    return "(no error)";
}

// `out` is compared as text, so the order and the presence of members count, not only their
// values.
struct RoundTrip {
    const char* key;
    const char* in;
    const char* out;
};

// The cases fix these writing rules: `append_prompt` is written even when unset, as null, while
// other unset fields are left out. Members the record doesn't know are dropped, and names are
// case-sensitive, so "Force":true is ignored beside "force":false. Output follows the record's
// field order, not the input's.
TEST(AgentSettings, ReadAndWriteBack) {
    // Injected servers come out sorted by name, but what lies under a name keeps its order: b,
    // a{z,y} becomes a{z,y}, b. An empty server map is left out, whereas an empty `add_dir` list
    // stays. A variant may also be given as a one-member map, so {"flash":null} is written back as
    // "flash".
    const RoundTrip cases[] = {
        {"CLAUDE_CODE", R"({"model":"claude-opus-4-5","dangerously_skip_permissions":true})",
         R"({"append_prompt":null,"model":"claude-opus-4-5","dangerously_skip_permissions":true})"},
        {"CLAUDE_CODE", R"({"yolo":true,"injected_mcp_config":{}})", R"({"append_prompt":null})"},
        {"CLAUDE_CODE", R"({"injected_mcp_config":{"b":1,"a":{"z":1,"y":2}},"additional_params":["-x"],"disable_api_key":false})",
         R"({"append_prompt":null,"disable_api_key":false,"additional_params":["-x"],"injected_mcp_config":{"a":{"z":1,"y":2},"b":1}})"},
        {"AMP", "{}", R"({"append_prompt":null})"},
        {"GEMINI", "{}", R"({"append_prompt":null,"model":"default"})"},
        {"GEMINI", R"({"model":{"flash":null},"yolo":false})", R"({"append_prompt":null,"model":"flash","yolo":false})"},
        {"QWEN_CODE", R"({"append_prompt":""})", R"({"append_prompt":""})"},
        {"CODEX", "{}", R"({"append_prompt":null})"},
        {"CODEX", R"({"sandbox":{"workspace-write":{}},"Model":"x","oss":false,"model_reasoning_summary_format":"none"})",
         R"({"append_prompt":null,"sandbox":"workspace-write","oss":false,"model_reasoning_summary_format":"none"})"},
        {"CODEX", R"({"injected_mcp_config":{"s":{}},"base_command_override":"codex","developer_instructions":"d","sandbox":null})",
         R"({"append_prompt":null,"developer_instructions":"d","base_command_override":"codex","injected_mcp_config":{"s":{}}})"},
        {"CURSOR", R"({"additional_params":["--x"],"Force":true,"force":false})",
         R"({"append_prompt":null,"force":false,"additional_params":["--x"]})"},
        {"COPILOT", R"({"force":true,"add_dir":[],"model":null})", R"({"append_prompt":null,"add_dir":[]})"},
        {"OPENCODE", R"({"agent":"build","model":"m","mode":"x"})", R"({"append_prompt":null,"model":"m","agent":"build"})"},
        {"KIV_CLI", R"({"agent":"x","other":[1],"additional_params":["a"]})", R"({"append_prompt":null,"additional_params":["a"]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(round_trip(c.key, c.in), c.out) << c.key << " " << c.in;
}

// `message` is the decoder's whole text, not a part of it.
struct Failure {
    const char* key;
    const char* in;
    const char* message;
};

TEST(AgentSettings, ReadFailures) {
    const Failure cases[] = {
        {"CLAUDE_CODE", "null", "invalid type: unit value, expected struct ClaudeCode"},
        {"CLAUDE_CODE", "true", "invalid type: boolean `true`, expected struct ClaudeCode"},
        {"CLAUDE_CODE", R"({"plan":true,"plan":false})", "duplicate field `plan`"},
        {"CLAUDE_CODE", R"({"injected_mcp_config":null})", "invalid type: unit value, expected a map"},
        {"AMP", "[]", "invalid type: sequence, expected struct Amp"},
        {"GEMINI", R"({"model":"pro"})", "unknown variant `pro`, expected `default` or `flash`"},
        {"GEMINI", R"({"model":null})", "invalid type: unit value, expected string or map"},
        {"GEMINI", R"({"model":{}})", "invalid value: map, expected map with a single key"},
        {"QWEN_CODE", R"({"additional_params":["a"],"additional_params":["b"]})", "duplicate field `additional_params`"},
        {"CODEX", R"({"sandbox":"Workspace-Write"})",
         "unknown variant `Workspace-Write`, expected one of `auto`, `read-only`, `workspace-write`, `danger-full-access`"},
        {"CODEX", R"({"sandbox":{"workspace-write":1}})", "invalid type: integer `1`, expected unit"},
        {"CODEX", R"({"sandbox":{"auto":null,"never":null}})", "invalid value: map, expected map with a single key"},
        {"CODEX", R"({"oss":"true"})", "invalid type: string \"true\", expected a boolean"},
        {"CODEX", R"({"model":null,"model":"x"})", "duplicate field `model`"},
        {"CODEX", R"({"model_reasoning_summary_format":"full"})",
         "unknown variant `full`, expected `none` or `experimental`"},
        {"CURSOR", R"({"force":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {"CURSOR", "null", "invalid type: unit value, expected struct Cursor"},
        {"COPILOT", R"({"allow_tool":["a"]})", "invalid type: sequence, expected a string"},
        {"COPILOT", R"({"add_dir":"a"})", "invalid type: string \"a\", expected a sequence"},
        {"OPENCODE", "null", "invalid type: unit value, expected struct Opencode"},
        {"KIV_CLI", R"({"model":5})", "invalid type: integer `5`, expected a string"},
        {"KIV_CLI", R"({"base_command_override":1})", "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.key, c.in), c.message) << c.key << " " << c.in;
}

// A field set to false differs from one never given. The order of server names in the input
// doesn't count, and neither does an attached approval service.
TEST(AgentSettings, EqualityTellsNoneFromFalseAndIgnoresTheApprovalService) {
    auto a = json::from_text<QwenCode>(R"({"yolo":false})");
    auto b = json::from_text<QwenCode>("{}");
    EXPECT_NE(a, b);
    auto c1 = json::from_text<ClaudeCode>(R"({"injected_mcp_config":{"a":1,"b":2}})");
    auto c2 = json::from_text<ClaudeCode>(R"({"injected_mcp_config":{"b":2,"a":1}})");
    // Only one side gets a service, so the comparison below would fail if it looked at it.
    c2.attach_approval_service(std::make_shared<testing::ApproveAll>());
    EXPECT_EQ(c1, c2);
    // Every field of the JSON form counts, the base's overrides too.
    auto c3 = json::from_text<ClaudeCode>(R"({"injected_mcp_config":{"a":1,"b":2},"base_command_override":"x"})");
    // c3 differs from c1 in the command override alone.
    EXPECT_NE(c1, c3);
    auto x1 = json::from_text<Codex>(R"({"model":"a"})");
    auto x2 = json::from_text<Codex>(R"({"model":"a"})");
    x2.attach_approval_service(std::make_shared<testing::ApproveAll>());
    EXPECT_EQ(x1, x2);
    // Shows that the equality above isn't true of just any two records.
    EXPECT_NE(x1, json::from_text<Codex>(R"({"model":"b"})"));
    // Written and read back, a record is equal to itself.
    auto cp = json::from_text<Copilot>(R"({"model":"m","add_dir":["x"],"additional_params":[]})");
    EXPECT_EQ(json::from_json<Copilot>(json::to_json(cp)), cp);
}

// The member's key selects the agent. A bare "CODEX" string names a variant without its settings
// and is refused, and the key must match in case.
TEST(CodingAgent, OneMemberObject) {
    const auto codex = json::from_text<CodingAgent>(R"({"CODEX":{"model":"gpt-5.1"}})");
    EXPECT_EQ(codex.base_coding_agent(), BaseCodingAgent::Codex);
    // Unlike settings_to_json in round_trip, to_json on the whole agent keeps the key.
    EXPECT_EQ(json::to_compact(json::to_json(codex)), R"({"CODEX":{"append_prompt":null,"model":"gpt-5.1"}})");
    try {
        (void)json::from_text<CodingAgent>(R"("CODEX")");
        // Reached only when decoding wrongly succeeds; it ends the test here rather than throwing
        // into the catch below.
        FAIL();
    } catch (const json::DecodeError& e) {
        EXPECT_EQ(e.message(), "invalid type: unit variant, expected newtype variant");
    }
    try {
        (void)json::from_text<CodingAgent>(R"({"claude_code":{}})");
        FAIL();
    } catch (const json::DecodeError& e) {
        // The message lists the known keys in order, so adding or moving an agent changes this
        // text.
        EXPECT_EQ(e.message(),
                  "unknown variant `claude_code`, expected one of `CLAUDE_CODE`, `AMP`, `GEMINI`, `CODEX`, `OPENCODE`, "
                  "`CURSOR`, `QWEN_CODE`, `COPILOT`, `KIV_CLI`");
    }
}

TEST(CodingAgent, CapabilitiesAndFiles) {
    const std::pair<const char*, std::size_t> caps[] = {
        {"CLAUDE_CODE", 1}, {"AMP", 1}, {"GEMINI", 1}, {"CODEX", 1}, {"OPENCODE", 0},
        {"CURSOR", 0},      {"QWEN_CODE", 1}, {"COPILOT", 0}, {"KIV_CLI", 1},
    };
    for (const auto& [key, n] : caps) {
        // An empty object is enough for each of these keys: no field is required.
        const auto agent = json::from_text<CodingAgent>("{\"" + std::string(key) + "\":{}}");
        // Only the number of capabilities is checked here, not which they are.
        EXPECT_EQ(agent.capabilities().size(), n) << key;
    }
    EXPECT_EQ(json::to_compact(json::to_json(std::vector{BaseAgentCapability::SessionFork})), R"(["SESSION_FORK"])");
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(auto_read_files(BaseCodingAgent::Codex), (std::vector<std::string_view>{"AGENTS.md", "AGENTS.MD"}));
    EXPECT_EQ(auto_read_files(BaseCodingAgent::ClaudeCode).size(), 3u);
    EXPECT_TRUE(auto_read_files(BaseCodingAgent::QwenCode).empty());
    EXPECT_TRUE(auto_read_files(BaseCodingAgent::KivCli).empty());
}

// No space or newline is added: "do it" and "!" give "do it!". An unset text and an empty one both
// leave the prompt as it was.
TEST(AppendPrompt, CombinesWithNothingBetween) {
    EXPECT_EQ(AppendPrompt{"!"}.combine_prompt("do it"), "do it!");
    EXPECT_EQ(AppendPrompt{}.combine_prompt("do it"), "do it");
    EXPECT_EQ(AppendPrompt{""}.combine_prompt("do it"), "do it");
}

}  // namespace
}  // namespace orvanta::executors
