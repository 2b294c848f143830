/*
 * Follows the agent's output from single JSON lines to the conversation a user sees. The first
 * tests check the steps alone: parsing a line into a message, and wording tool calls and errors.
 * Feed then runs whole lines through one log processor and applies the resulting patches to a map
 * of entries, so that the effect of one line on later ones can be checked. The last test covers
 * which access token a cloud config yields.
 */
#include <gtest/gtest.h>

#include "executors/agents/kivcli/cloud_config.hpp"
#include "executors/agents/kivcli/messages.hpp"
#include "executors/agents/kivcli/normalizer.hpp"
#include "executors/logs/patch.hpp"
#include "utils/json/writer.hpp"

namespace orvanta::executors::kivcli {
namespace {

using utils::json::Json;

TEST(KivCliMessages, ParsedLines) {
    // "none" stands for a line that gives no message at all, which differs from "Unknown", a
    // message whose type is not recognised.
    auto parsed = [](std::string_view line) -> std::string {
        auto m = parse_kivcli_message(line);
        return m ? debug_form(*m) : "none";
    };
    struct Case {
        const char* line;
        const char* form;
    };
    // An unknown system subtype still gives a message, but an unknown result subtype gives none,
    // and neither does a system line without a subtype or an init without a session id. An error
    // line always yields an error: with no fields it gets an empty type and the text "Unknown
    // error".
    const Case cases[] = {
        {R"({"type":"system","subtype":"init"})", "none"},
        {R"({"type":"system","subtype":"init","session_id":"s","tools":["a","b",3]})", "System(Init)"},
        {R"({"type":"system","subtype":"request_delayed"})", "System(RequestDelayed)"},
        {R"({"type":"system","subtype":"compacting","content":"x"})", "System(Other)"},
        {R"({"type":"system"})", "none"},
        {R"({"type":"user","message":{"content":[{"type":"text","text":"hi"}]}})", "none"},
        {R"({"type":"result","subtype":"success"})", "Result(Success)"},
        {R"({"type":"result","subtype":"partial"})", "none"},
        {R"({"type":"error"})", R"(Result(Error(AgentError { error_type: "", message: "Unknown error" })))"},
        {R"({"type":"error","subtype":"timeout","content":"slow"})",
         R"(Result(Error(AgentError { error_type: "timeout", message: "slow" })))"},
        {R"({"type":"result","subtype":"error","error":{"type":"rate_limit","message":"m"}})",
         R"(Result(Error(AgentError { error_type: "rate_limit", message: "m" })))"},
        {R"({"type":"telemetry"})", "Unknown"},
        {R"({"no":"type"})", "none"},
        {"   ", "none"},
        {"not json", "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.line), c.form) << c.line;

    const auto init = std::get<SystemInit>(std::get<SystemMessage>(
        *parse_kivcli_message(R"({"type":"system","subtype":"init","session_id":"s","tools":["a","b",3],"permissionMode":"plan","permission_mode":"default"})")));
    // The number 3 in the list is skipped and does not spoil the rest of the message.
    EXPECT_EQ(init.tools, (std::vector<std::string>{"a", "b"}));
    // Both spellings of the key were given, and permissionMode wins over permission_mode.
    EXPECT_EQ(init.permission_mode, PermissionMode::Plan);
    EXPECT_EQ(init.cwd, std::nullopt);

    // Of the five blocks two remain. The tool call without a name, the text that is a number and
    // the image are dropped one by one, while their neighbours stay.
    const auto blocks = std::get<AssistantMessage>(*parse_kivcli_message(
        R"({"type":"assistant","message":{"usage":{"input_tokens":1.5,"output_tokens":2},"content":[{"type":"thinking","thinking":"t"},{"type":"tool_use","id":"i","name":"Bash"},{"type":"tool_use","id":"i"},{"type":"text","text":1},{"type":"image"}]}})"));
    // A fractional count discards the whole usage of an assistant message. In the result message
    // below, the same 1.5 only turns that one field into 0 and the other count is kept.
    EXPECT_EQ(blocks.usage, std::nullopt);
    ASSERT_EQ(blocks.content.size(), 2u);
    EXPECT_EQ(std::get<ThinkingBlock>(blocks.content[0]).signature, "");
    EXPECT_EQ(std::get<ToolUseBlock>(blocks.content[1]).input, std::nullopt);
    const auto result = std::get<ResultSuccess>(std::get<ResultMessage>(*parse_kivcli_message(
        R"({"type":"result","subtype":"success","usage":{"input_tokens":1.5,"output_tokens":2}})")));
    EXPECT_EQ(result.numbers.usage.input_tokens, 0u);
    EXPECT_EQ(result.numbers.usage.output_tokens, 2u);

    // The type of the line is not looked at: an assistant line gives its session id as well. The
    // id must be a string, so the 3 below gives nothing.
    EXPECT_EQ(parse_system_init(R"(  {"session_id":"x","type":"assistant"} )"), "x");
    EXPECT_EQ(parse_system_init(R"({"session_id":3})"), std::nullopt);
    // Text before the first brace is cut off; without a brace the input comes back unchanged.
    EXPECT_EQ(extract_json_from_output("Models:\n{\"a\":1}"), "{\"a\":1}");
    EXPECT_EQ(extract_json_from_output("none"), "none");
    // The input is two characters of two bytes each. A limit of 3 falls inside the second, so the
    // cut moves back to byte 2 to keep valid UTF-8 before the dots are added.
    EXPECT_EQ(cut_for_log("\xc3\xa9\xc3\xa9", 3), "\xc3\xa9...");
}

TEST(KivCliMessages, ToolTextsAndActions) {
    const Json read = {{"file_path", "/w/a.md"}};
    EXPECT_EQ(tool_use_content("Read", read), "Read file: /w/a.md");
    EXPECT_EQ(tool_use_content("Bash", std::nullopt), "Run command: ");
    // A tool without a wording of its own shows its name and its indented input, or the name alone
    // if there is no input.
    EXPECT_EQ(tool_use_content("Mcp", Json{{"q", 1}}), "Mcp: {\n  \"q\": 1\n}");
    EXPECT_EQ(tool_use_content("Mcp", std::nullopt), "Mcp");

    // A null pointer means that the input or result is absent, which is not the same as a JSON
    // null. The worktree is fixed to /w, so /w/a.md becomes a.md.
    auto action = [](std::string_view name, const char* input, const char* result) {
        std::optional<Json> in;
        if (input) in = Json::parse(input);
        std::optional<Json> res;
        if (result) res = Json::parse(result);
        return utils::json::to_compact(logs::action_type_to_json(tool_action_type(name, in, res, "/w")));
    };
    EXPECT_EQ(action("Read", R"({"file_path":"/w/a.md"})", nullptr), R"({"action":"file_read","path":"a.md"})");
    // An edit that lacks its new text gives no change, whereas the write below without content
    // still counts as writing an empty file.
    EXPECT_EQ(action("Edit", R"({"file_path":"/w/a.md","old_string":"x"})", nullptr),
              R"({"action":"file_edit","path":"a.md","changes":[]})");
    EXPECT_EQ(action("Write", R"({"file_path":"/w/a.md"})", nullptr),
              R"({"action":"file_edit","path":"a.md","changes":[{"action":"write","content":""}]})");
    // The result is a bare JSON string with no exit code; it is taken as the output of a command
    // that succeeded.
    EXPECT_EQ(action("Bash", R"({"command":"ls"})", R"("out")"),
              R"({"action":"command_run","command":"ls","result":{"exit_status":{"type":"success","success":true},"output":"out"}})");
    EXPECT_EQ(action("Grep", R"({"pattern":"p"})", nullptr), R"({"action":"search","query":"p"})");
    EXPECT_EQ(action("Other", R"({"a":1})", R"({"b":2})"),
              R"({"action":"tool","tool_name":"Other","arguments":{"a":1},"result":{"type":{"type":"json"},"value":{"b":2}}})");
    const auto edit = action("Edit", R"({"file_path":"/w/a.md","old_string":"x\n","new_string":"y\n"})", nullptr);
    // The raw string looks for a backslash followed by n, not for a line break, because the diff
    // is searched inside encoded JSON.
    EXPECT_NE(edit.find(R"("unified_diff":"--- a/a.md\n+++ b/a.md\n)"), std::string::npos) << edit;
}

TEST(KivCliMessages, ErrorTexts) {
    struct Case {
        std::optional<std::string> type;
        std::string text;
    };
    // Types are matched with their case: "timeout" gets its own advice, but "Timeout" falls
    // through to the general form that names the type. For error_max_turns the message "boom" is
    // replaced by a fixed text.
    const Case cases[] = {
        {std::nullopt, "Error: boom"},
        {"timeout", "Timeout Error: boom\n\nThe request took too long to complete. Try breaking down the task into smaller steps."},
        {"limit_reached", "Rate Limit Error: boom\n\nPlease try again later or check your usage limits."},
        {"error_during_execution", "Error during execution: boom"},
        {"error_max_turns",
         "Agent paused: Agent paused due to reaching step limit. You can continue the conversation if needed."},
        {"Timeout", "Error (Timeout): boom"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_result_text(AgentError{c.type, "boom"}), c.text);

    // The sign-up page is a setting of the build: without one its sentence is left out.
    const std::string sign_in =
        "Authentication Error: boom\n\nPlease:\n1. Sign in to Palvirex through Settings in the application, or\n"
        "2. Ensure your Palvirex access token is valid and not expired";
    // The three type names used from here on share one text, and only the page passed as second
    // argument adds a sentence to it.
    EXPECT_EQ(error_result_text(AgentError{"unauthorized", "boom"}, ""), sign_in);
    EXPECT_EQ(error_result_text(AgentError{"authentication_failed", "boom"}, "https://signup.example.test"),
              sign_in + "\n\nSign up at https://signup.example.test to get an access token.");
    // This build has none.
    EXPECT_EQ(error_result_text(AgentError{"error_unauthorized", "boom"}), sign_in);
}

// Feeds lines to one processor and keeps the conversation.
struct Feed {
    // The clock always returns the same moment, so the outcome can't depend on how fast the test
    // runs.
    KivCliLogProcessor processor{"/w", logs::Pacing{[] { return logs::Pacing::Clock::time_point{}; }, false}};
    logs::EntryIndexProvider provider;
    std::vector<std::string> sessions;
    std::vector<std::string> ops;
    // Holds the latest state of each entry by its index; a later patch for the same index replaces
    // the earlier one.
    std::map<std::uint64_t, logs::NormalizedEntry> entries;

    // One line a chunk of output.
    void line(std::string_view l) {
        auto out = processor.process_line(l, provider);
        if (out.session_id) sessions.push_back(*out.session_id);
        keep(out.patches);
        // Entries held back are asked for after the line's own patches, so where both touch an
        // index the later state is kept.
        keep(processor.show_held(false));
    }
    // The end of the output.
    void end() { keep(processor.show_held(true)); }
    // Records the operation and path of the patch, such as "add /entries/2", then stores its
    // entry. Only the first operation of a patch is recorded, and the patch must carry an entry.
    void keep(const std::vector<Json>& patches) {
        for (const auto& p : patches) {
            ops.push_back(p.at(0)["op"].get<std::string>() + " " + p.at(0)["path"].get<std::string>());
            auto e = logs::extract_normalized_entry_from_patch(p);
            entries.insert_or_assign(e->first, e->second);
        }
    }
    // Gives "type: content" for one entry, and throws if no patch has created that index.
    std::string at(std::uint64_t i) const {
        const auto& e = entries.at(i);
        return logs::entry_type_to_json(e.entry_type)["type"].get<std::string>() + ": " + e.content;
    }
};

TEST(KivCliMessages, NormalizedConversation) {
    Feed f;
    f.line(R"({"type":"system","subtype":"init","session_id":"s1"})");
    f.line(R"({"type":"assistant","message":{"content":[{"type":"text","text":"Hel"}]},"session_id":"s1"})");
    // Text continues the open entry: "Hel", "lo" and the later "!" become the single entry 0. The
    // compacting notice in between neither adds an entry nor ends the text.
    f.line(R"({"type":"assistant","message":{"content":[{"type":"text","text":"lo"}]}})");
    f.line(R"({"type":"system","subtype":"compacting"})");
    // One line feeds three entries: the end of the text in 0, the thinking in 1 and the tool call
    // in 2.
    f.line(R"({"type":"assistant","message":{"content":[{"type":"text","text":"!"},{"type":"thinking","thinking":"hm"},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})");
    // The first result marks entry 2 as failed. The second names an id that was never announced
    // and leaves no trace.
    f.line(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"a b","is_error":true},{"type":"tool_result","tool_use_id":"zz","content":"x"}]}})");
    // The id t1 is known, so this rewrites entry 2 to "ls -l" instead of opening another one.
    f.line(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls -l"}}]}})");
    f.line(R"({"type":"assistant","message":{"content":[{"type":"text","text":"after"}]},"session_id":"s2"})");
    f.line(R"({"type":"error","error_type":"error_max_turns"})");
    // The error closed the text before it, so "new" becomes entry 5 and is not appended to "after"
    // in entry 3.
    f.line(R"({"type":"assistant","message":{"content":[{"type":"text","text":"new"}]}})");
    f.line("");
    // Anything still held must be released before the checks below look at the entries.
    f.end();
    // The second line repeated s1 without a new report; only the change to s2 is reported again.
    EXPECT_EQ(f.sessions, (std::vector<std::string>{"s1", "s2"}));
    ASSERT_EQ(f.entries.size(), 6u);
    EXPECT_EQ(f.at(0), "assistant_message: Hello!");
    EXPECT_EQ(f.at(1), "thinking: hm");
    EXPECT_EQ(f.at(2), "tool_use: Run command: ls -l");
    EXPECT_EQ(f.at(3), "assistant_message: after");
    EXPECT_TRUE(f.at(4).starts_with("error_message: Agent paused"));
    EXPECT_EQ(f.at(5), "assistant_message: new");
    // The result failed the tool, and a later announcement of the same id kept that.
    const auto& use = std::get<logs::ToolUse>(f.entries.at(2).entry_type);
    EXPECT_TRUE(use.status.is<logs::StatusFailed>());
    // The result and the second announcement changed the entry in place. A second add would put
    // another entry at that position.
    EXPECT_EQ(std::count(f.ops.begin(), f.ops.end(), "add /entries/2"), 1);
}

TEST(KivCliAccessToken, TheSignInAddressChoosesTheSlot) {
    struct Case {
        const char* auth_url;
        std::optional<std::string> prod;
        std::optional<std::string> dev;
        std::optional<std::string> chosen;
    };
    // The development slot is chosen when the address contains "dev." anywhere, even in its path,
    // and only in lower case. So "devexample" and a bare "dev" choose production. The last two
    // rows show that an empty chosen slot gives nothing, even though the other one holds a token.
    const Case cases[] = {
        {"https://dev.example.test", "P", "D", "D"},
        {"https://auth.dev.example.test/path", "P", "D", "D"},
        {"https://example.test/dev./x", "P", "D", "D"},
        {"dev.", "P", "D", "D"},
        {"https://DEV.example.test", "P", "D", "P"},
        {"https://devexample.test", "P", "D", "P"},
        {"dev", "P", "D", "P"},
        {"https://example.test", std::nullopt, "D", std::nullopt},
        {"https://dev.example.test", "P", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        ConfigWithCloud cfg{CloudConfig{c.auth_url, "https://gw.test", c.prod, c.dev}};
        EXPECT_EQ(cfg.select_token(), c.chosen) << c.auth_url;
    }
    // The cloud section has no api_url here, which makes the whole config count as absent rather
    // than half filled.
    EXPECT_EQ(parse_config_with_cloud(R"({"cloud":{"auth_url":"a"}})"), std::nullopt);
    EXPECT_EQ(parse_config_with_cloud("{"), std::nullopt);
    // Keys the config does not use, such as theme, are no obstacle. The address "a" has no "dev."
    // in it, so the production token t is the one chosen.
    const auto cfg = parse_config_with_cloud(R"({"theme":"x","cloud":{"auth_url":"a","api_url":"g","access_token":"t","refresh_token":"r"}})");
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->select_token(), "t");
}

}  // namespace
}  // namespace orvanta::executors::kivcli
