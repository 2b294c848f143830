// Cursor's stream-json records, tool calls and results, the normaliser's handling of
// each kind of line, and the MCP pre-approval's slugs, ids and file rules.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "executors/agents/cursor/events.hpp"
#include "executors/agents/cursor/mcp.hpp"
#include "executors/agents/cursor/normalizer.hpp"
#include "executors/logs/entry.hpp"
#include "executors/logs/patch.hpp"
#include "support.hpp"

namespace orvanta::executors::cursor {
namespace {

namespace fs = std::filesystem;
namespace L = orvanta::executors::logs;

// Each table line goes through parse_cursor_line, and the index of the resulting variant tells
// which kind it became. One bad field makes the whole line no event, while a missing optional
// field is accepted.
TEST(CursorEvents, LinesParseLenientlyAndFailAsWholes) {
    struct Case {
        const char* line;
        // The indexes follow the order of the alternatives in the event variant: 0 system, 1 user,
        // 2 assistant, 3 tool_call, 4 result, 5 a type it doesn't know. Reordering the variant
        // breaks these numbers.
        int kind;  // variant index, -1: not an event
        std::optional<std::string> session;
    };
    // The pairs to compare: a null session_id reads as absent but the number 3 rejects the line;
    // spaces after the object are fine but a trailing x is not; a repeated key is rejected even
    // when both values are equal. Key order doesn't matter, so type may come last. An unknown type
    // is kept as kind 5, but a known type with a broken body is not demoted to it.
    const std::vector<Case> cases = {
        {R"({"type":"system","subtype":"init","apiKeySource":"env","cwd":"/w","session_id":"s","model":"m","permissionMode":"p"})", 0, "s"},
        {R"({"type":"system"})", 0, std::nullopt},
        {R"({"type":"whatever","x":[1,{"y":null}]})", 5, std::nullopt},
        {R"({"type":"user","session_id":"s"})", -1, std::nullopt},
        {R"({"type":"user","message":{"role":"user","content":[]}})", 1, std::nullopt},
        {R"({"type":"assistant","message":{"role":"a","content":[{"type":"text","text":"a"},{"type":"image"}]}})", -1, std::nullopt},
        {R"({"type":"assistant","session_id":null,"message":{"role":"a","content":[]}})", 2, std::nullopt},
        {R"({"type":"assistant","session_id":3,"message":{"role":"a","content":[]}})", -1, std::nullopt},
        {R"({"message":{"role":"a","content":[]},"session_id":"s","type":"assistant"})", 2, "s"},
        {R"({"type":"result","duration_ms":10,"is_error":false,"result":{"any":1}})", 4, std::nullopt},
        {R"({"type":"result","duration_ms":1.5})", -1, std::nullopt},
        {R"({"type":"result","duration_ms":-1})", -1, std::nullopt},
        {R"({"type":"result","is_error":"no"})", -1, std::nullopt},
        {R"({"type":"tool_call","session_id":"t","tool_call":{}})", 3, "t"},
        {R"({"type":"tool_call","tool_call":"shellToolCall"})", -1, std::nullopt},
        {R"({"type":"tool_call"})", -1, std::nullopt},
        {R"({"type":"system"} x)", -1, std::nullopt},
        {R"({"type":"system"}  )", 0, std::nullopt},
        {R"("system")", -1, std::nullopt},
        {R"({"type":1})", -1, std::nullopt},
        {R"({"type":"system","type":"system"})", -1, std::nullopt},
        {R"({"type":"system","model":"a","model":"b"})", -1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto event = parse_cursor_line(c.line);
        // A rejected line has no event, so the loop must move on before the dereferences below.
        if (c.kind < 0) {
            EXPECT_FALSE(event);
            continue;
        }
        ASSERT_TRUE(event);
        EXPECT_EQ(static_cast<int>(event->index()), c.kind);
        // Both sides are optionals, so a line without a session id must give an empty one, not an
        // empty string.
        EXPECT_EQ(extract_session_id(*event), c.session);
    }
    // Text items of one message are joined with nothing between them: "a" and "b" give "ab".
    const auto two = parse_cursor_line(
        R"({"type":"assistant","message":{"role":"a","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}})");
    EXPECT_EQ(std::get<cursor_events::Assistant>(*two).message.concat_text(), "ab");
}

// The single key of the object picks the kind, and its args must then fit that kind's record. A
// call that fails either test is not an error: it lands in the catch-all, so a change in the
// agent's output still yields an entry.
TEST(CursorToolCalls, KnownKindsReadTheirArgsAndAnythingElseIsKeptWhole) {
    struct Case {
        const char* value;
        int kind;  // variant index; 10 is the catch-all
    };
    // Kind 10 is reached in several ways: a key in the wrong case (ShellToolCall), a second key
    // beside the known one, null in place of the body, a missing newText, or a number of the wrong
    // form. For head_limit, 3 passes while 20.0 and -1 don't. Null is not treated alike
    // everywhere: a null result is accepted, a null ignore is not. Both spellings workingDirectory
    // and working_directory are read as a shell call.
    const std::vector<Case> cases = {
        {R"({"shellToolCall":{"args":{"command":"ls","workingDirectory":"/w","timeout":5}}})", 0},
        {R"({"shellToolCall":{"args":{"command":"ls","working_directory":"/w"},"result":null}})", 0},
        {R"({"ShellToolCall":{"args":{"command":"ls"}}})", 10},
        {R"({"readToolCall":{"args":{"path":"a"}},"extra":1})", 10},
        {R"({"grepToolCall":{"args":{"pattern":"p","glob":"*.c","-i":true,"headLimit":3}}})", 3},
        {R"({"grepToolCall":{"args":{"pattern":"p","head_limit":20.0}}})", 10},
        {R"({"grepToolCall":{"args":{"pattern":"p","head_limit":-1}}})", 10},
        {R"({"lsToolCall":{"args":{"path":"a"}}})", 1},
        {R"({"lsToolCall":{"args":{"path":"a","ignore":null}}})", 10},
        {R"({"globToolCall":{"args":{}}})", 2},
        {R"({"writeToolCall":{"args":{"path":"a","file_text":"x"}}})", 4},
        {R"({"editToolCall":{"args":{"path":"a","strReplace":{"oldText":"x"}}}})", 10},
        {R"({"editToolCall":{"args":{"path":"a","multiStrReplace":{"edits":[]}}}})", 6},
        {R"({"deleteToolCall":{"args":{"path":"a"}}})", 7},
        {R"({"updateTodosToolCall":{"args":{}}})", 8},
        {R"({"updateTodosToolCall":{"args":{"todos":[{"content":"c","status":"s","createdAt":1}]}}})", 10},
        {R"({"mcpToolCall":{"args":{"name":"n"}}})", 9},
        {R"({"shellToolCall":null})", 10},
        {R"({})", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto call = read_tool_call(Json::parse(c.value));
        // Every value in the table is a JSON object, and an object gives a call even when it is
        // empty.
        ASSERT_TRUE(call);
        EXPECT_EQ(static_cast<int>(call->index()), c.kind);
    }
    // Values that are not objects give no call at all, not even the catch-all.
    for (const char* v : {R"("shellToolCall")", "[]", "null", "3"}) EXPECT_FALSE(read_tool_call(Json::parse(v))) << v;

    // The index alone doesn't show that the fields arrived, so one grep call is opened: glob fills
    // glob_filter, -i fills case_insensitive and headLimit fills head_limit. The absent multiline
    // stays empty instead of becoming false.
    const auto grep = std::get<CursorCall<CursorGrepArgs>>(
        *read_tool_call(Json::parse(R"({"grepToolCall":{"args":{"pattern":"p","glob":"*.c","-i":true,"headLimit":3}}})")));
    EXPECT_EQ(grep.args.glob_filter, "*.c");
    EXPECT_EQ(grep.args.case_insensitive, true);
    EXPECT_EQ(grep.args.head_limit, 3u);
    EXPECT_FALSE(grep.args.multiline);
    const auto mcp = std::get<CursorCall<CursorMcpArgs>>(*read_tool_call(Json::parse(R"({"mcpToolCall":{"args":{"name":"n"}}})")));
    // Absent args become JSON null, whereas an absent tool name becomes an empty optional.
    EXPECT_TRUE(mcp.args.args.is_null());
    EXPECT_FALSE(mcp.args.tool_name);
}

// Both helpers accept a result wrapped in success or failure as well as the bare fields, and both
// prefer success when the two wrappers are present.
TEST(CursorToolResults, ShellOutcomesAndMcpTexts) {
    struct ShellCase {
        const char* result;
        std::optional<std::string> out, err;
        std::optional<std::int32_t> code;
        // Tells no outcome from an outcome with nothing in it: {} gives the second,
        // {"success":null} the first.
        bool some;
    };
    // With both wrappers present, stdout is "s" from success, not "f" from failure. An exit code
    // must be an integer that fits 32 signed bits: 3000000000 is above 2147483647, so that bare
    // result gives no outcome. The 1.0 inside success loses the code but still leaves an outcome.
    const std::vector<ShellCase> shells = {
        {R"({"success":{"stdout":"o","exitCode":0}})", "o", std::nullopt, 0, true},
        {R"({"failure":{"stderr":"e","exitCode":2}})", std::nullopt, "e", 2, true},
        {R"({"success":{"stdout":"s"},"failure":{"stdout":"f"}})", "s", std::nullopt, std::nullopt, true},
        {R"({"stdout":"o","stderr":"e","exitCode":1})", "o", "e", 1, true},
        {R"({"success":null})", std::nullopt, std::nullopt, std::nullopt, false},
        {R"({})", std::nullopt, std::nullopt, std::nullopt, true},
        {R"({"success":{"exitCode":1.0}})", std::nullopt, std::nullopt, std::nullopt, true},
        {R"({"exitCode":3000000000})", std::nullopt, std::nullopt, std::nullopt, false},
        {R"("text")", std::nullopt, std::nullopt, std::nullopt, false},
        {"null", std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : shells) {
        SCOPED_TRACE(c.result);
        const auto o = shell_outcome(Json::parse(c.result));
        ASSERT_EQ(o.has_value(), c.some);
        if (!o) continue;
        EXPECT_EQ(o->stdout_text, c.out);
        EXPECT_EQ(o->stderr_text, c.err);
        EXPECT_EQ(o->exit_code, c.code);
    }

    // Texts are joined by a blank line and items without text are skipped, so a, an image and b
    // give "a\n\nb". A success without content hides the failure's text. One empty text gives an
    // empty string, which is different from no text at all.
    const std::vector<std::pair<const char*, std::optional<std::string>>> mcps = {
        {R"({"success":{"content":[{"text":{"text":"a"}},{"type":"image"},{"text":{"text":"b"}}]}})", "a\n\nb"},
        {R"({"success":{"content":[{"text":"flat"}]}})", std::nullopt},
        {R"({"success":{},"failure":{"content":[{"text":{"text":"f"}}]}})", std::nullopt},
        {R"({"content":[{"text":{"text":"x"}}],"isError":true})", "x"},
        {R"({"content":[{"text":{"text":""}}]})", ""},
        {R"({"content":[{"type":"image"}]})", std::nullopt},
    };
    for (const auto& [result, md] : mcps) EXPECT_EQ(mcp_markdown(Json::parse(result)), md) << result;
}

// The patches of a sequence of lines, as entries by index, and the session ids pushed.
struct Normalised {
    // Keyed by entry index, so a later patch for the same index replaces the earlier state, and
    // iteration follows the order of the conversation.
    std::map<std::uint64_t, L::NormalizedEntry> entries;
    std::vector<std::string> sessions;
};

// Feeds the lines to a fresh processor and folds all its patches into the final entries. The line
// "<3s>" is not passed on: it moves the fake clock by three seconds, so pauses can be tested
// without waiting.
Normalised normalise(const std::vector<std::string>& lines, std::string worktree = "/wt") {
    // The processor reads this variable through the lambda's reference, so it must be declared
    // before the processor and outlive it.
    auto clock = L::PlainTextLogProcessor::Clock::time_point{};
    CursorLogProcessor p(std::move(worktree), L::EntryIndexProvider(), L::Pacing{[&clock] { return clock; }, false});
    Normalised out;
    auto keep = [&](const std::vector<Json>& patches) {
        // A patch that carries no entry is skipped. A growing answer sends several patches for one
        // index, and the last one is what remains.
        for (const auto& patch : patches)
            if (auto e = L::extract_normalized_entry_from_patch(patch)) out.entries[e->first] = e->second;
    };
    for (const auto& line : lines) {
        if (line == "<3s>") {
            clock += std::chrono::seconds(3);
            continue;
        }
        auto o = p.process_line(line);
        // Each reported id is kept, duplicates included, so a test can see whether the processor
        // reports more than once.
        if (o.session_id) out.sessions.push_back(*o.session_id);
        keep(o.patches);
        // Held text is collected after each line, as well as the patches that the line itself
        // returned.
        keep(p.show_held(false));
    }
    // The last call passes true because no further line will come; text still held at the end
    // would otherwise be absent from the result.
    keep(p.show_held(true));
    return out;
}

std::vector<std::string> contents(const Normalised& n) {
    std::vector<std::string> out;
    for (const auto& [i, e] : n.entries) out.push_back(e.content);
    return out;
}

TEST(CursorNormalizer, EntriesByKindOfLine) {
    // The two answers carry different session ids on purpose: the check at the end needs them to
    // show which one is reported.
    const std::string a = R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"A"}]},"session_id":"s1"})";
    const std::string b = R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"B"}]},"session_id":"s2"})";
    const std::string empty = R"({"type":"assistant","message":{"role":"assistant","content":[]}})";
    // The subtype is in capitals to show that its case doesn't matter. The path is the worktree
    // itself, which is displayed as a dot.
    const std::string tool = R"({"type":"tool_call","subtype":"STARTED","tool_call":{"lsToolCall":{"args":{"path":"/wt"}}}})";
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        std::vector<std::string> contents;
    };
    // In the first case neither the plain line nor the empty message ends the answer, so B is
    // added to entry 0 and the plain line holds entry 1. A tool call does end it, and B opens a
    // third entry. Consecutive plain lines share one entry until a pause: "<3s>" moves the clock
    // past the two-second limit, so "one" and "two" are separated.
    const std::vector<Case> cases = {
        {"one growing answer", {a, "plain text", empty, b}, {"AB", "plain text\n"}},
        {"a tool call splits the answer", {a, tool, b}, {"A", "List directory: `.`", "B"}},
        {"model once, from the first system line naming it",
         {R"({"type":"system"})", R"({"type":"system","model":"m1"})", R"({"type":"system","model":"m2"})"},
         {"System initialized with model: m1"}},
        {"unknown events show their line", {R"({"type":"new_kind","x":1})"}, {R"({"type":"new_kind","x":1})"}},
        {"plain lines: sign-in text, colours gone, blank and banner lines dropped",
         {"Press any key to sign in...", "\x1b[31mred\x1b[0m", "   ", "  Cursor Agent", "\u2588\u2588\u2557  \u2588\u2588"},
         {"Please sign in to Cursor CLI using `cursor-agent login` or set the CURSOR_API_KEY environment variable.\nred\n"}},
        {"a pause of two seconds starts a new error entry", {"one", "<3s>", "two"}, {"one\n", "two\n"}},
        {"JSON that is no event is plain text", {R"({"type":"user"})"}, {"{\"type\":\"user\"}\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(contents(normalise(c.lines)), c.contents);
    }
    // The lines carry s1 and then s2, but the id is pushed once, from the first line that has one.
    EXPECT_EQ(normalise({a, b}).sessions, std::vector<std::string>{"s1"});
}

// A completion finds its entry through call_id and replaces it in place, so a call that starts and
// completes takes one index.
TEST(CursorNormalizer, ToolCallsStartAndComplete) {
    // The call is pasted in as raw JSON, so it must be a complete object. The completed form below
    // uses a capital C, as case is ignored there too.
    auto started = [](const std::string& id, const std::string& call) {
        return R"({"type":"tool_call","subtype":"started","call_id":")" + id + R"(","tool_call":)" + call + "}";
    };
    auto completed = [](const std::string& id, const std::string& call) {
        return R"({"type":"tool_call","subtype":"Completed","call_id":")" + id + R"(","tool_call":)" + call + "}";
    };
    const std::string shell = R"({"shellToolCall":{"args":{"command":"make"}}})";
    // The spaces and the line feed around "out" are there to show that the output is trimmed.
    const std::string shell_done =
        R"({"shellToolCall":{"args":{"command":"make"},"result":{"failure":{"stdout":" out \n","stderr":"err","exitCode":1}}}})";
    const std::string mcp = R"({"mcpToolCall":{"args":{"name":"q","args":{"x":1}}}})";
    const std::string mcp_done =
        R"({"mcpToolCall":{"args":{"name":"q","args":{"x":1}},"result":{"success":{"content":[{"text":{"text":"r"}}]}}}})";
    const auto n = normalise({started("c1", shell), completed("c1", shell_done), completed("nobody", shell_done),
                              started("c2", mcp), completed("c2", mcp_done),
                              R"({"type":"tool_call","subtype":"started","tool_call":{"readToolCall":{"args":{"path":"/else/f"}}}})"});
    // Six lines make three entries: c1 takes index 0, c2 index 1 and the read call index 2. The
    // completion for "nobody" has no start and adds nothing.
    ASSERT_EQ(n.entries.size(), 3u);
    const auto& sh = std::get<L::ToolUse>(n.entries.at(0).entry_type);
    // The status says that the call completed, not that the command succeeded: the exit code here
    // is 1 and the status is still success.
    EXPECT_TRUE(sh.status.is<L::StatusSuccess>());
    EXPECT_EQ(sh.action_type, L::ActionType(L::CommandRunAction{
                                  "make", L::CommandRunResult{L::ExitCode{1}, std::string("STDOUT:\nout\n\nSTDERR:\nerr")}}));
    const auto& m = std::get<L::ToolUse>(n.entries.at(1).entry_type);
    // Without a providerIdentifier the middle part falls back to "mcp", and without a toolName the
    // last part falls back to the name, q.
    EXPECT_EQ(m.tool_name, "mcp:mcp:q");
    EXPECT_EQ(n.entries.at(1).content, "q");
    const auto& action = std::get<L::ToolAction>(m.action_type);
    // The arguments are the whole args record, not just its inner args. Absent fields are written
    // as null, and the text comparison fixes the key order too.
    EXPECT_EQ(utils::json::to_compact(*action.arguments), R"({"name":"q","args":{"x":1},"providerIdentifier":null,"toolName":null})");
    EXPECT_EQ(action.result, (L::ToolResult{L::ToolResultValueType::Markdown, Json("r")}));
    const auto& read = std::get<L::ToolUse>(n.entries.at(2).entry_type);
    // No completion came for this call, so it stays as created. It has no call_id either, which
    // doesn't stop it from getting an entry.
    EXPECT_TRUE(read.status.is<L::StatusCreated>());
    // A path outside the worktree is shown in full, not made relative.
    EXPECT_EQ(n.entries.at(2).content, "`/else/f`");
}

TEST(CursorNormalizer, ActionsAndTextsOfEachKind) {
    struct Case {
        const char* call;
        std::string content;
        std::string action;  // compact JSON of the action
    };
    // For the glob call, path wins over target_directory, /wt/src is shortened to src, and a
    // missing pattern is shown as *. The write call leaves its changes empty, while the
    // replacement gets a diff with has_line_numbers false, since its position in the file is not
    // known from the call.
    const std::vector<Case> cases = {
        {R"({"lsToolCall":{"args":{"path":""}}})", "List directory", R"({"action":"other","description":"List directory"})"},
        {R"({"globToolCall":{"args":{"path":"/wt/src","target_directory":"/wt/t"}}})", "Find files: `*` in `src`",
         R"({"action":"search","query":"*"})"},
        {R"({"writeToolCall":{"args":{"path":"/wt/a","contents":"x"}}})", "`a`",
         R"({"action":"file_edit","path":"a","changes":[]})"},
        {R"({"editToolCall":{"args":{"path":"/wt/a","strReplace":{"oldText":"o\n","newText":"n\n"}}}})", "`a`",
         R"({"action":"file_edit","path":"a","changes":[{"action":"edit","unified_diff":"--- a/a\n+++ b/a\n@@ -1,1 +1,1 @@\n-o\n+n\n","has_line_numbers":false}]})"},
        {R"({"updateTodosToolCall":{"args":{"todos":[{"content":"c","status":"done"}]}}})", "Agent's internal to-do updated",
         R"({"action":"todo_management","todos":[{"content":"c","status":"done","priority":null}],"operation":"write"})"},
        {R"({})", "unknown", R"({"action":"other","description":"Tool: unknown"})"},
        {R"({"mcpToolCall":{"args":{"name":"n","providerIdentifier":"p","toolName":"t"}}})", "t",
         R"({"action":"tool","tool_name":"mcp:p:t","arguments":{"name":"n","args":null,"providerIdentifier":"p","toolName":"t"},"result":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        auto [action, content] = to_action_and_content(*read_tool_call(Json::parse(c.call)), "/wt");
        EXPECT_EQ(content, c.content);
        // Comparing compact text rather than parsed values also checks the key order and which
        // fields are written as null.
        EXPECT_EQ(utils::json::to_compact(L::action_type_to_json(action)), c.action);
    }
}

TEST(CursorMcpApproval, SlugsIdsAndFileRules) {
    // Each run of characters other than ASCII letters and digits becomes one hyphen, and hyphens
    // at the ends are dropped. So " (" gives a single hyphen and the closing bracket gives none.
    EXPECT_EQ(cursor_project_slug("/Users/ann/My Project (beta)"), "Users-ann-My-Project-beta");
    EXPECT_EQ(cursor_project_slug("/a//b"), "a-b");
    // A path with no letter or digit leaves nothing to name a folder with, so there is no slug.
    EXPECT_EQ(cursor_project_slug("/"), std::nullopt);
    // The two bytes of the accented letter count as one run at the end, and vanish.
    EXPECT_EQ(cursor_project_slug("/Users/ann/Caf\xc3\xa9"), "Users-ann-Caf");

    const Json def = Json::parse(R"({"command":"x","args":["a"]})");
    const auto id = compute_cursor_approval_id("db", def, "/p");
    ASSERT_TRUE(id);
    EXPECT_TRUE(id->starts_with("db-"));
    // Three characters for "db-" and sixteen for the part computed from the definition and the
    // path.
    EXPECT_EQ(id->size(), 3u + 16u);
    EXPECT_NE(compute_cursor_approval_id("other", def, "/p")->substr(5), id->substr(3));
    EXPECT_NE(compute_cursor_approval_id("db", def, "/q"), id);
    // Key order is part of the id, so a definition must keep the order it had in the settings
    // file. Spacing is not, as the next check shows.
    EXPECT_NE(compute_cursor_approval_id("db", Json::parse(R"({"args":["a"],"command":"x"})"), "/p"), id);
    EXPECT_EQ(compute_cursor_approval_id("db", Json::parse("{ \"command\" : \"x\",\n \"args\": [ \"a\" ] }"), "/p"), id);

    testing::AgentEnv env;
    const fs::path project = env.root() / "proj";
    fs::create_directories(project);
    // The id and the slug depend on the resolved path. If the temporary folder lies behind a
    // symbolic link, the unresolved path would lead to another file and another id.
    const std::string path = fs::canonical(project).string();
    const fs::path file = env.home() / ".cursor" / "projects" / *cursor_project_slug(path) / "mcp-approvals.json";
    fs::create_directories(env.home() / ".cursor");
    // A file that can't be opened reads as an empty string, so a missing approval file fails the
    // comparison rather than throwing.
    auto read = [](const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    const auto db = compute_cursor_approval_id("db", def, path);

    // An approval file that is no list is reset, with the old text kept aside.
    fs::create_directories(file.parent_path());
    orvanta::testing::write_file(file, R"({"not":"a list"})");
    orvanta::testing::write_file(env.home() / ".cursor" / "mcp.json", R"({"mcpServers":{"db":{"command":"x","args":["a"]}}})");
    ensure_mcp_server_trust_impl(project);
    // The list is written with two-space indents and without a final line feed.
    EXPECT_EQ(read(file), "[\n  \"" + *db + "\"\n]");
    std::size_t aside = 0;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        if (e.path().filename().string().starts_with("mcp-approvals.json.unreadable")) ++aside;
    EXPECT_EQ(aside, 1u);

    // Existing ids stay first and in place; only the new one is appended.
    orvanta::testing::write_file(file, "[\"x\",\"x\"]");
    // The repeated "x" must survive: the ids already in the file are not deduplicated, just kept
    // ahead of the new one.
    ensure_mcp_server_trust_impl(project);
    EXPECT_EQ(read(file), "[\n  \"x\",\n  \"x\",\n  \"" + *db + "\"\n]");

    // Settings that are valid JSON but no object, or a folder in their place.
    orvanta::testing::write_file(env.home() / ".cursor" / "mcp.json", "[1]");
    // With an empty list in place, any id added by mistake would show in the text below.
    orvanta::testing::write_file(file, "[]");
    ensure_mcp_server_trust_impl(project);
    EXPECT_EQ(read(file), "[]");
    // The file has to go first, because create_directories fails where a regular file has that
    // name.
    fs::remove(env.home() / ".cursor" / "mcp.json");
    fs::create_directories(env.home() / ".cursor" / "mcp.json");
    // The inner function reports the unreadable settings by throwing, while the outer one swallows
    // the failure, so its caller carries on without the approval.
    EXPECT_THROW(ensure_mcp_server_trust_impl(project), std::exception);
    EXPECT_NO_THROW(ensure_mcp_server_trust(project));
}

}  // namespace
}  // namespace orvanta::executors::cursor
