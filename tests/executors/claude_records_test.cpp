#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "executors/agents/claude/claude_json.hpp"
#include "executors/agents/claude/tool_actions.hpp"
#include "executors/agents/claude/types.hpp"
#include "support/case_names.hpp"
#include "support/temp_env.hpp"
#include "utils/json/writer.hpp"

namespace orvanta::executors::claude {
namespace {

using utils::json::to_compact;

std::string kind_of(const ClaudeJson& j) {
    static const char* kNames[] = {"system",       "assistant", "user",   "tool_use",         "tool_result",
                                   "stream_event", "result",    "approval_response", "unknown"};
    return kNames[j.index()];
}

// A line, the kind it reads as, and how it is written back ("" = not checked).
struct LineCase {
    std::string line;
    std::string kind;
    std::string written;
};

// Shown with the case in the test's output.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.line; }

class ClaudeJsonLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(ClaudeJsonLines, ReadAndWriteBack) {
    const auto& c = GetParam();
    const ClaudeJson j = read_claude_json(c.line);
    EXPECT_EQ(kind_of(j), c.kind) << c.line;
    if (!c.written.empty()) {
        EXPECT_EQ(claude_json_to_text(j), c.written) << c.line;
    }
}

const LineCase kLineCases[] = {
    LineCase{R"({"type":"system"})", "system",
             R"({"type":"system","subtype":null,"session_id":null,"cwd":null,"tools":null,"model":null,"apiKeySource":null})"},
    LineCase{R"({"type":"result","durationMs":1500,"isError":false,"numTurns":3,"sessionId":"s"})", "result",
             R"({"type":"result","subtype":null,"is_error":false,"duration_ms":1500,"result":null,"error":null,"num_turns":3,"session_id":"s"})"},
    LineCase{R"({"type":"result","duration_ms":1500.5})", "unknown", ""},
    LineCase{R"({"type":"result","duration_ms":1500.0})", "unknown", ""},
    LineCase{R"({"type":"result","duration_ms":-1})", "unknown", ""},
    LineCase{R"({"type":"result","num_turns":4294967296})", "unknown", ""},
    LineCase{R"({"type":"result","is_error":true,"isError":false})", "unknown", ""},
    LineCase{R"({"type":"tool_result","result":null})", "tool_result",
             R"({"type":"tool_result","result":null,"is_error":null,"session_id":null})"},
    LineCase{R"({"type":"tool_result"})", "unknown", R"({"type":"tool_result"})"},
    LineCase{R"({"type":"assistant"})", "unknown", ""},
    LineCase{R"({"type":"assistant","message":null})", "unknown", ""},
    LineCase{R"({"type":"assistant","message":{"role":"assistant","content":"text"}})", "unknown", ""},
    LineCase{R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"image"}]}})", "unknown", ""},
    LineCase{R"({"type":"assistant","uuid":"u","message":{"role":"assistant","content":[]}})", "assistant",
             R"({"type":"assistant","message":{"id":null,"type":null,"role":"assistant","model":null,"content":[],"stop_reason":null},"session_id":null})"},
    LineCase{R"({"type":"SYSTEM"})", "unknown", R"({"type":"SYSTEM"})"},
    LineCase{R"({"type":"control_request"})", "unknown", ""},
    LineCase{R"({"type":null})", "unknown", ""},
    LineCase{R"({"type":8})", "unknown", ""},
    LineCase{R"({})", "unknown", R"({})"},
    LineCase{R"({"type":"system","type":"nope"})", "unknown", R"({"type":"nope"})"},
    LineCase{R"({"type":"tool_use","tool_name":"Read"})", "tool_use",
             R"({"type":"tool_use","tool_name":"Read","session_id":null})"},
    LineCase{R"({"type":"tool_use","tool_name":5})", "unknown", ""},
    LineCase{R"({"type":"tool_use","tool_name":"Read","name":"read","input":{"path":"a"},"session_id":"s"})", "tool_use",
             R"({"type":"tool_use","tool_name":"Read","name":"Read","input":{"file_path":"a"},"session_id":"s"})"},
    LineCase{R"({"type":"approval_response","call_id":"c","tool_name":"Bash","approval_status":{"status":"denied"}})",
             "approval_response",
             R"({"type":"approval_response","call_id":"c","tool_name":"Bash","approval_status":{"status":"denied","reason":null}})"},
    LineCase{R"({"type":"stream_event","event":{"type":"ping","x":1}})", "stream_event",
             R"({"type":"stream_event","event":{"type":"Unknown"},"session_id":null,"parent_tool_use_id":null,"uuid":null})"},
    LineCase{R"({"type":"stream_event","event":{"index":0,"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}}})",
             "stream_event", R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"Unknown"}},"session_id":null,"parent_tool_use_id":null,"uuid":null})"},
    LineCase{R"({"type":"stream_event","event":{"type":"content_block_stop","index":-1}})", "unknown", ""},
    LineCase{R"({"type":"stream_event","event":{"type":"content_block_stop","index":1.5}})", "unknown", ""},
    LineCase{R"({"type":"stream_event","event":{"type":"message_delta","usage":{"output_tokens":15}}})", "stream_event",
             R"({"type":"stream_event","event":{"type":"message_delta","delta":null,"usage":{"input_tokens":null,"output_tokens":15,"cache_creation_input_tokens":null,"cache_read_input_tokens":null,"service_tier":null}},"session_id":null,"parent_tool_use_id":null,"uuid":null})"},
    LineCase{R"({"type":"stream_event","event":{"type":"message_delta","usage":{"output_tokens":-1}}})", "unknown", ""},
    LineCase{R"({"type":"stream_event","event":{"type":"message_stop","extra":true}})", "stream_event", ""},
    LineCase{"{\"type\":\"system\"}  \r", "system", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, ClaudeJsonLines, ::testing::ValuesIn(kLineCases),
                         orvanta::testing::named_cases(kLineCases, [](const LineCase& c) {
                             return c.line + " as " + c.kind;
                         }));

TEST(ClaudeJsonLines, NonObjectsAndBrokenTextFail) {
    for (const char* text : {"\"s\"", "1", "null", "[1]"}) {
        try {
            read_claude_json(text);
            ADD_FAILURE() << text;
        } catch (const utils::json::DecodeError& e) {
            EXPECT_EQ(e.message(), kNotAClaudeJsonObject);
        }
    }
    EXPECT_THROW(read_claude_json("plain text"), JsonSyntaxError);
    EXPECT_THROW(read_claude_json("{} {}"), JsonSyntaxError);
}

TEST(ClaudeJsonLines, SessionIdOnlyFromTheKindsThatCarryIt) {
    EXPECT_FALSE(session_id_of(read_claude_json(R"({"type":"system","session_id":"s"})")));
    EXPECT_FALSE(session_id_of(read_claude_json(R"({"type":"stream_event","event":{"type":"x"},"session_id":"s"})")));
    EXPECT_EQ(session_id_of(read_claude_json(R"({"type":"result","sessionId":"r"})")), "r");
    EXPECT_EQ(session_id_of(read_claude_json(R"({"type":"user","message":{"role":"user","content":[]},"session_id":"u"})")), "u");
}

std::string nested(std::size_t levels, std::string_view inner = "1") {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// What reading through the in-memory tree gives: the record's text, or "error: ...".
std::string through_tree(std::string_view line) {
    try {
        return claude_json_to_text(read_claude_json(parse_json_line(line)));
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
}

std::string read_line_text(std::string_view line) {
    try {
        return claude_json_to_text(read_claude_json(line));
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
}

// Plain lines are read straight from their text; every other line must still come out
// exactly as the tree reading makes it. Each line here is one the direct reading could
// get wrong.
TEST(ClaudeJsonLines, DirectReadingAgreesWithTheTree) {
    const std::string msg = R"("message":{"role":"assistant","content":[{"type":"text","text":"t"}]})";
    std::vector<std::string> lines = {
        // escapes and text in several scripts, in values and in keys
        R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"caf\u00e9 \ud83d\ude80 \"q\" \\ \n\t\u001b[0m naïve 日本語"}]}})",
        R"({"type":"assistant","mess\u0061ge":{"role":"assistant","content":[]}})",
        R"({"type":"assist\u0061nt",)" + msg + "}",
        R"({"t\u0079pe":"assistant",)" + msg + "}",
        // numbers in free-form values as the tree keeps them
        R"({"type":"tool_result","result":-0})",
        R"({"type":"tool_result","result":[0.0,-0.0,1e-400,1.5e3,18446744073709551616,-9223372036854775809,-5,7]})",
        R"({"type":"stream_event","event":{"type":"content_block_stop","index":-0}})",
        R"({"type":"result","duration_ms":1e2})",
        // members given twice: in a record, in a tool input, in a free-form value, in a skipped value
        R"({"type":"assistant","uuid":"u","uuid":"v",)" + msg + "}",
        R"({"type":"assistant","extra":{"a":1,"a":2},)" + msg + "}",
        R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"Read","input":{"file_path":"a","file_path":"b"}}]}})",
        R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"mcp__s__t","input":{"q":{"a":1,"a":2}}}]}})",
        R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":{"a":1,"a":2}}]}})",
        R"({"type":"stream_event","event":{"type":"message_stop","x":1,"x":2}})",
        R"({"type":"result","is_error":null,"isError":true})",
        // text the tree reading refuses, inside members that the records skip
        "{\"type\":\"assistant\",\"extra\":\"\xff\"," + msg + "}",
        R"({"type":"assistant","extra":"\ud800",)" + msg + "}",
        R"({"type":"assistant","extra":"\q",)" + msg + "}",
        R"({"type":"assistant","extra":01,)" + msg + "}",
        R"({"type":"assistant",)" + msg + ",}",
        R"({"type":"assistant",)" + msg + "} x",
        R"({"type":"assistant",)" + msg + "}  \r\n",
        "\xEF\xBB\xBF{\"type\":\"system\"}",
        // "type" after the other members, of the line and of nested records
        R"({"message":{"content":[{"text":"t","type":"text"}],"role":"assistant"},"type":"assistant"})",
        R"({"type":"stream_event","event":{"index":3,"type":"content_block_delta","delta":{"text":"x","type":"text_delta"}}})",
        // tool results as Claude Code writes them, "tool_use_id" first
        R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_1","type":"tool_result","content":"ok","is_error":false}]},"session_id":"s"})",
        R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"t","type":"tool_result","content":[{"type":"text","text":"a"}]},{"type":"text","text":"b"}]}})",
        R"({"message":{"role":"user","content":[{"content":"x","is_error":true,"tool_use_id":"t","type":"tool_result"}]},"session_id":"s","type":"user"})",
        R"({"type":"assistant","message":{"role":"assistant","content":[{"id":"t","name":"mcp__s__t","type":"tool_use","input":{"type":"inner"}}]}})",
        R"({"type":"assistant","message":{"role":"assistant","content":[{"id":"t","type":"tool_use","name":"Read","input":{"file_path":"a"},"type":"tool_use"}]}})",
        R"({"session_id":"s","type":"system","subtype":"init","type":"system"})",
        R"({"session_id":"s","subtype":"init"})",
        R"({"session_id":"s","type":7})",
        R"({"session_id":"s","type":"system","subtype":"init","tools":["Bash"]})",
        R"({"session_id":"\u0073","type":"system"})",
        R"({"event":{"delta":{"text":"x","type":"text_delta"},"index":0,"type":"content_block_delta"},"type":"stream_event"})",
        R"({"uuid":"u","type":"result","is_error":false,"uuid":"v"})",
        // kinds that the direct reading leaves to the tree, and catch-alls
        R"({"type":"approval_response","call_id":"c","tool_name":"Bash","approval_status":{"status":"denied","reason":"no"}})",
        R"({"type":"tool_use","tool_name":"Bash","name":"bash","input":{"cmd":"make"},"session_id":"s"})",
        R"({"type":"tool_use","tool_name":"X","input":{"a":[1,{"b":null}]},"name":"mcp__a__b","extra":true})",
        R"({"type":"system","subtype":"init","tools":["Bash",{"name":"x"}],"mcp_servers":[{"name":"s","status":"ok"}]})",
        R"({"type":"system","tools":{}})",
        R"({"type":"result","result":null,"sessionId":"s","numTurns":4294967295,"durationMs":18446744073709551615})",
        R"({"type":"stream_event","event":{"type":"message_delta","delta":null,"usage":{"output_tokens":1,"service_tier":"std","extra":[1]}}})",
        R"({"type":"stream_event","event":{"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"Bash","input":{}}}})",
        R"({"type":"stream_event","event":{"type":"content_block_start","index":1,"content_block":{"type":"image"}}})",
        R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":null,"is_error":null}]}})",
        R"({"type":8})",
        R"({"type":"weird","a":1})",
        "[1]", "\"s\"", "", "{",
        // nesting at the tree's limit and past it
        R"({"type":"tool_result","result":)" + nested(127) + "}",
        R"({"type":"tool_result","result":)" + nested(128) + "}",
    };
    // Objects larger than the direct reading's own bookkeeping handles inline.
    std::string many = R"({"type":"tool_result","result":{)";
    for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    lines.push_back(many + R"("k7":0}})");
    many.back() = ',';
    lines.push_back(many.substr(0, many.size() - 1) + "}}");
    std::string wide = R"({"type":"assistant",)";
    for (int i = 0; i < 30; ++i) wide += "\"x" + std::to_string(i) + "\":0,";
    lines.push_back(wide + msg + "}");
    // And every line of the recorded transcripts.
    const auto data = std::filesystem::path(ORVANTA_SOURCE_DIR) / "tests" / "executors" / "data" / "claude";
    for (const char* name : {"claude_code_turn.jsonl", "amp_thread.jsonl"}) {
        std::istringstream in(orvanta::testing::read_file(data / name));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
    }
    for (const auto& line : lines) {
        const std::string want = through_tree(line);
        EXPECT_EQ(read_line_text(line), want) << line.substr(0, 200);
        if (want.starts_with("error: ")) continue;
        EXPECT_EQ(read_claude_json(line), read_claude_json(parse_json_line(line))) << line.substr(0, 200);
    }
}

TEST(ClaudeJsonLines, DeepAndLongLinesFailAsMalformed) {
    // Deeper than any reader's limit: refused before anything recurses over it.
    const std::string deep = nested(60'000);
    EXPECT_THROW(read_claude_json(deep), JsonSyntaxError);
    EXPECT_THROW(read_claude_json(R"({"type":"user","message":)" + nested(60'000, "{}") + "}"), JsonSyntaxError);
    EXPECT_THROW(read_cli_message(R"({"type":"control_request","request":)" + deep + "}"), JsonSyntaxError);
    EXPECT_THROW(parse_json_line(nested(kMaxLineDepth + 1)), JsonSyntaxError);
    EXPECT_NO_THROW(parse_json_line(nested(kMaxLineDepth)));

    std::string huge = R"({"type":"tool_result","result":")";
    huge += std::string(kMaxLineBytes, 'a');
    huge += "\"}";
    try {
        read_claude_json(huge);
        ADD_FAILURE() << "a line over the limit was read";
    } catch (const JsonSyntaxError& e) {
        EXPECT_NE(std::string(e.what()).find("longer than the limit"), std::string::npos) << e.what();
    }
    huge.resize(kMaxLineBytes - 2);
    huge += "\"}";
    EXPECT_TRUE(std::holds_alternative<lines::ToolResult>(read_claude_json(huge)));
}

// A tool call object, what it reads as (name of the alternative or "unknown"), its
// display name and how it is written.
struct ToolCase {
    std::string call;
    bool known;
    std::string name;
    std::string written;
};

// Shown with the case in the test's output.
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.call; }

class ClaudeToolCalls : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ClaudeToolCalls, ReadNameAndWrite) {
    const auto& c = GetParam();
    const auto parsed = parse_json_line(c.call);
    const ClaudeToolData t = ClaudeToolData::read(parsed.value, ReadContext{&parsed});
    EXPECT_EQ(!t.get_if<tools::Unknown>(), c.known) << c.call;
    EXPECT_EQ(t.get_name(), c.name);
    if (!c.written.empty()) {
        EXPECT_EQ(to_compact(t.to_json()), c.written) << c.call;
    }
}

const ToolCase kToolCases[] = {
    ToolCase{R"({"name":"read","input":{"path":"src/main.rs"}})", true, "Read", R"({"name":"Read","input":{"file_path":"src/main.rs"}})"},
    ToolCase{R"({"input":{"path":"src/main.rs"},"x":1,"name":"read"})", true, "Read", R"({"name":"Read","input":{"file_path":"src/main.rs"}})"},
    ToolCase{R"({"name":"create_file","input":{"path":"a","content":"c"}})", true, "Write", ""},
    ToolCase{R"({"name":"write_file","input":{"file_path":"a","content":"c"}})", true, "Write", ""},
    ToolCase{R"({"name":"list_directory","input":{"path":"."}})", true, "LS", ""},
    ToolCase{R"({"name":"edit","input":{"path":"a"}})", false, "edit", R"({"name":"edit","input":{"path":"a"}})"},
    ToolCase{R"({"name":"Read"})", false, "Read", ""},
    ToolCase{R"({"name":"Read","input":{}})", false, "Read", ""},
    ToolCase{R"({"name":"Read","input":[]})", false, "Read", ""},
    ToolCase{R"({"name":"Edit","input":{"file_path":"a","old_str":"x","old_string":"y"}})", false, "Edit", ""},
    ToolCase{R"({"name":"Edit","input":{"file_path":"a"}})", true, "Edit", R"({"name":"Edit","input":{"file_path":"a","old_string":null,"new_string":null}})"},
    ToolCase{R"({"name":"Write","input":{"path":null,"content":"c"}})", false, "Write", ""},
    ToolCase{R"({"name":"Glob","input":{"filePattern":"*.rs","limit":10}})", true, "Glob", R"({"name":"Glob","input":{"pattern":"*.rs","path":null,"limit":10}})"},
    ToolCase{R"({"name":"Glob","input":{"pattern":"*","limit":-1}})", false, "Glob", ""},
    ToolCase{R"({"name":"Glob","input":{"pattern":"*","limit":2.5}})", false, "Glob", ""},
    ToolCase{R"({"name":"UndoEdit","input":{}})", true, "UndoEdit", R"({"name":"UndoEdit","input":{"path":null,"steps":null}})"},
    ToolCase{R"({"name":"MultiEdit","input":{"file_path":"a","edits":[]}})", true, "MultiEdit", ""},
    ToolCase{R"({"name":"MultiEdit","input":{"file_path":"a","edits":null}})", false, "MultiEdit", ""},
    ToolCase{R"({"name":"MultiEdit","input":{"file_path":"a","edits":[["a","b"]]}})", false, "MultiEdit", ""},
    ToolCase{R"({"name":"bash","input":{"cmd":"ls"}})", true, "Bash", R"({"name":"Bash","input":{"command":"ls","description":null}})"},
    ToolCase{R"({"name":"Bash","input":{"cmd":"ls","command":"ls"}})", false, "Bash", ""},
    ToolCase{R"({"name":"Bash","input":{"command":"ls","description":5}})", false, "Bash", ""},
    ToolCase{R"({"name":"Task","input":{}})", true, "Task", R"({"name":"Task","input":{"subagent_type":null,"description":null,"prompt":null}})"},
    ToolCase{R"({"name":"TodoWrite","input":{"todos":{}}})", false, "TodoWrite", ""},
    ToolCase{R"({"name":"TodoWrite","input":{"todos":[{"content":"c","status":"s","id":1}]}})", false, "TodoWrite", ""},
    ToolCase{R"({"name":"todo_read","input":{"any":1}})", true, "TodoRead", R"({"name":"TodoRead","input":{}})"},
    ToolCase{R"({"name":"TodoRead","input":null})", false, "TodoRead", ""},
    ToolCase{R"({"name":"WebSearch","input":{"query":"q","num_results":"3"}})", false, "WebSearch", ""},
    ToolCase{R"({"name":"Oracle","input":{"files":[]}})", true, "Oracle", R"({"name":"Oracle","input":{"task":null,"files":[],"context":null}})"},
    ToolCase{R"({"name":"Oracle","input":{"files":[1]}})", false, "Oracle", ""},
    ToolCase{R"({"name":"CodebaseSearchAgent","input":{"limit":4294967295}})", true, "CodebaseSearchAgent", ""},
    ToolCase{R"({"name":"CodebaseSearchAgent","input":{"limit":4294967296}})", false, "CodebaseSearchAgent", ""},
    ToolCase{R"({"name":"Mermaid","input":{"code":"a","code":"b"}})", false, "Mermaid", ""},
    ToolCase{R"({"name":"mcp__srv__tool","input":{"a":1}})", false, "mcp__srv__tool", ""},
    ToolCase{R"({"name":5})", false, "unknown", ""},
    ToolCase{R"({"input":{}})", false, "unknown", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, ClaudeToolCalls, ::testing::ValuesIn(kToolCases),
                         orvanta::testing::named_cases(kToolCases, [](const ToolCase& c) {
                             return c.call + (c.known ? " known" : " unknown");
                         }));

TEST(AmpBashResult, ReadsOnlyTheExactForm) {
    EXPECT_EQ(read_amp_bash_result(R"({"output":"done","exitCode":0})"), (AmpBashResult{"done", 0}));
    EXPECT_EQ(read_amp_bash_result("{\"exitCode\":-1}\n"), (AmpBashResult{"", -1}));
    for (const char* bad : {R"({"output":"done"})", R"({"exitCode":2147483648})", R"({"exitCode":1.0})", "[1]",
                            R"({"exitCode":0} x)", R"({"output":null,"exitCode":0})", "plain"})
        EXPECT_FALSE(read_amp_bash_result(bad)) << bad;
}

TEST(ToolActions, McpLabelsAndDisplayTexts) {
    EXPECT_EQ(mcp_label("mcp__srv__tool__extra"), "mcp:srv:tool");
    EXPECT_EQ(mcp_label("mcp__srv"), "mcp__srv");
    EXPECT_EQ(mcp_label("Bash"), "Bash");
    auto tool = [](const char* text) { return ClaudeToolData::read(Json::parse(text)); };
    auto content = [](const ClaudeToolData& t, const char* wt = "/w") {
        return tool_content_text(t, action_type_for_tool(t, wt), wt);
    };
    EXPECT_EQ(content(tool(R"({"name":"Edit","input":{"file_path":"/w/src/a.rs","old_string":"a","new_string":"b"}})")),
              "`src/a.rs`");
    EXPECT_EQ(content(tool(R"({"name":"WebSearch","input":{"query":"q"}})")), "`q`");
    EXPECT_EQ(content(tool(R"({"name":"Task","input":{"prompt":"p"}})")), "Task: `p`");
    EXPECT_EQ(content(tool(R"({"name":"Task","input":{}})")), "Task");
    EXPECT_EQ(content(tool(R"({"name":"LS","input":{"path":"/w"}})")), "List directory");
    EXPECT_EQ(content(tool(R"({"name":"Foo","input":{}})")), "Foo");
    const auto edit = action_type_for_tool(tool(R"({"name":"Edit","input":{"file_path":"a"}})"), "/w");
    EXPECT_TRUE(std::get<logs::FileEditAction>(edit).changes.empty());
    const auto multi = action_type_for_tool(tool(R"({"name":"MultiEdit","input":{"file_path":"a","edits":[{}]}})"), "/w");
    EXPECT_EQ(std::get<logs::FileEditAction>(multi).changes.size(), 1u);

    ToolResultItem plain{"id", Json("out"), false};
    EXPECT_EQ(to_compact(logs::command_run_result_to_json(bash_result(plain))),
              R"({"exit_status":{"type":"success","success":true},"output":"out"})");
    ToolResultItem amp{"id", Json(R"({"output":"o","exitCode":2})"), std::nullopt};
    EXPECT_EQ(to_compact(logs::command_run_result_to_json(bash_result(amp))),
              R"({"exit_status":{"type":"exit_code","code":2},"output":"o"})");
    EXPECT_EQ(to_compact(logs::tool_result_to_json(generic_tool_result(Json(R"({"a":1})")))),
              R"({"type":{"type":"json"},"value":{"a":1}})");
    EXPECT_EQ(to_compact(logs::tool_result_to_json(
                  generic_tool_result(Json::parse(R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])")))),
              R"({"type":{"type":"markdown"},"value":"a\n\nb"})");
}

// Control messages read from the child: what each line reads as.
TEST(CliMessage, Kinds) {
    auto kind = [](const char* line) { return read_cli_message(line).index(); };
    constexpr std::size_t kRequest = 0, kResponse = 1, kCancel = 2, kResult = 3, kOther = 4;
    EXPECT_EQ(kind(R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool","tool_name":"Bash","input":null}})"), kRequest);
    EXPECT_EQ(kind(R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool","tool_name":"Bash"}})"), kOther);
    EXPECT_EQ(kind(R"({"type":"control_request","request_id":"r","request":{"subtype":"hook_callback","input":{}}})"), kOther);
    EXPECT_EQ(kind(R"({"type":"control_request","request_id":"r","request":{"subtype":"interrupt"}})"), kOther);
    EXPECT_EQ(kind(R"({"type":"control_request"})"), kOther);
    EXPECT_EQ(kind(R"({"type":"control_response","response":{"subtype":"success","request_id":"r","response":null}})"), kResponse);
    EXPECT_EQ(kind(R"({"type":"control_cancel_request","request_id":"r"})"), kCancel);
    EXPECT_EQ(kind(R"({"type":"control_cancel_request"})"), kOther);
    EXPECT_EQ(kind(R"({"type":"result","x":1})"), kResult);
    EXPECT_EQ(kind(R"({"type":"Result"})"), kOther);
    EXPECT_EQ(kind(R"([1])"), kOther);
    EXPECT_THROW(read_cli_message("not json"), JsonSyntaxError);

    const auto can = std::get<cli::ControlRequest>(read_cli_message(
        R"({"type":"control_request","request_id":"r","session_id":"x","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"a":1},"tool_use_id":null}})"));
    EXPECT_FALSE(std::get<CanUseTool>(can.request).tool_use_id);
    const auto twice = std::get<cli::OtherLine>(read_cli_message(R"({"type":"result","type":"x","a":1})"));
    EXPECT_EQ(to_compact(twice.value), R"({"type":"x","a":1})");
}

TEST(ControlMessages, WrittenForms) {
    SDKControlRequest init = SDKControlRequest::make(InitializeRequest{});
    EXPECT_EQ(init.request_id.size(), 36u);
    EXPECT_NE(init.request_id, SDKControlRequest::make(InterruptControlRequest{}).request_id);
    EXPECT_EQ(to_compact(to_json(init)),
              R"({"type":"control_request","request_id":")" + init.request_id + R"(","request":{"subtype":"initialize"}})");
    EXPECT_EQ(to_compact(to_json(SDKControlRequest{"i", SetPermissionModeRequest{PermissionMode::Plan}})),
              R"({"type":"control_request","request_id":"i","request":{"subtype":"set_permission_mode","mode":"plan"}})");
    EXPECT_EQ(to_compact(control_response_to_json(ControlSuccess{"r", std::nullopt})),
              R"({"type":"control_response","response":{"subtype":"success","request_id":"r"}})");
    EXPECT_EQ(to_compact(control_response_to_json(ControlError{"r", std::nullopt})),
              R"({"type":"control_response","response":{"subtype":"error","request_id":"r"}})");
    EXPECT_EQ(to_compact(to_json(PermissionResult(PermissionDeny{"m", std::nullopt}))), R"({"behavior":"deny","message":"m"})");
    EXPECT_EQ(to_compact(to_json(PermissionResult(PermissionAllow{Json::parse(R"({"a":1})"), std::nullopt}))),
              R"({"behavior":"allow","updatedInput":{"a":1}})");
    EXPECT_EQ(to_compact(to_json(PermissionUpdate{PermissionUpdateType::AddRules, std::nullopt, PermissionUpdateDestination::Session})),
              R"({"type":"addRules","destination":"session"})");
    EXPECT_EQ(to_compact(user_message_to_json("line 1\n\"quoted\"")),
              R"({"type":"user","message":{"role":"user","content":"line 1\n\"quoted\""}})");
    EXPECT_EQ(to_compact(approvals_hooks()),
              R"({"PreToolUse":[{"matcher":"^(?!(Glob|Grep|NotebookRead|Read|Task|TodoWrite)$).*","hookCallbackIds":["tool_approval"]}]})");
}

}  // namespace
}  // namespace orvanta::executors::claude
