/*
 * Checks how OpenCode's share records are read from JSON and turned into log actions. Most tests
 * are tables: JSON text goes through a reader, and a DecodeError becomes a plain "unreadable"
 * result that is compared with the expected one. The readers are taken from the outside in, first
 * the envelope and its key, then parts with their tool state, then tool calls picked by name. The
 * last test joins them, since it builds a tool state through read_part and passes it to
 * derive_action_type, comparing the action's compact JSON. The cases share no state, so their
 * order matters only where one is fetched by index.
 */
#include <gtest/gtest.h>

#include "executors/agents/opencode/records.hpp"
#include "utils/json/writer.hpp"

namespace orvanta::executors::opencode {
namespace {

using utils::json::Json;

// Only a DecodeError counts as a refusal; any other exception leaves the helper and fails the test
// that called it.
bool envelope_reads(std::string_view text) {
    try {
        (void)read_envelope(text);
        return true;
    } catch (const utils::json::DecodeError&) {
        return false;
    }
}

// Same rule as envelope_reads, but for a callable, so that the caller decides which steps may
// fail.
template <class F>
bool reads(F f) {
    try {
        f();
        return true;
    } catch (const utils::json::DecodeError&) {
        return false;
    }
}

TEST(OpencodeRecords, EnvelopeAndKey) {
    struct Case {
        std::string_view text;
        bool ok;
    };
    // Unknown members are skipped and blanks after the object are allowed. The content member has
    // to be present, though null is enough. A repeated member is refused at this level even when
    // both values are equal, as with the two "k" keys.
    const Case cases[] = {
        {R"({"sessionID":"s","key":"k","content":{}})", true},
        {R"({"sessionID":"s","key":"k","content":{},"secret":"x","extra":[1]})", true},
        {R"({"sessionID":"s","key":"k","content":null})", true},
        {R"({"sessionID":"s","key":"k","content":{}}   )", true},
        {R"({"sessionID":"s","key":"k"})", false},
        {R"({"sessionID":"s","key":"k","content":{}} x)", false},
        {R"({"sessionID":"s","key":"k","key":"k","content":{}})", false},
        {R"({"sessionID":1,"key":"k","content":{}})", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(envelope_reads(c.text), c.ok) << c.text;
    // Inside the content a repeated member counts once, with its last value.
    const auto env = read_envelope(R"({"sessionID":"s","key":"k","content":{"text":"a","text":"b"}})");
    EXPECT_EQ(env.content["text"], "b");

    // The kind hangs on the prefix with its closing slash: "session/message/" is a Message with
    // nothing after it, while "session/message" is Other. Case counts too, as "Session/part/x"
    // shows.
    EXPECT_EQ(classify_key("session/message/"), ShareKeyKind::Message);
    EXPECT_EQ(classify_key("session/message/s/m"), ShareKeyKind::Message);
    EXPECT_EQ(classify_key("session/part/"), ShareKeyKind::Part);
    for (auto other : {"session/message", "session/part", "Session/part/x", "session/info/x", ""})
        EXPECT_EQ(classify_key(other), ShareKeyKind::Other) << other;
}

TEST(OpencodeRecords, PartsAndStates) {
    struct Case {
        const char* content;
        bool ok;
    };
    // The type may stand anywhere in the object but must match exactly, so "Text" is refused. A
    // tool part needs its tool name, while its state may be absent or null. An unfamiliar status
    // such as "queued" is kept as text. Numbers are held to their range: exit takes -1 but not
    // 2147483648, one above the signed 32-bit maximum, and count takes no negative value.
    const Case cases[] = {
        {R"({"type":"text","id":"p","messageID":"m","sessionID":"s"})", true},
        {R"({"id":"p","messageID":"m","sessionID":"s","text":null,"type":"text"})", true},
        {R"({"type":"text","id":"p","messageID":"m","sessionID":"s","time":{"start":5}})", true},
        {R"({"type":"text","id":"p","messageID":"m","sessionID":"s","time":{"start":1.5}})", false},
        {R"({"type":"tool","id":"p","messageID":"m","sessionID":"s","tool":"bash"})", true},
        {R"({"type":"tool","id":"p","messageID":"m","sessionID":"s","tool":"bash","state":null})", true},
        {R"({"type":"tool","id":"p","messageID":"m","sessionID":"s"})", false},
        {R"({"type":"tool","id":"p","messageID":"m","sessionID":"s","tool":"b","state":{"metadata":{"exit":-1}}})", true},
        {R"({"type":"tool","id":"p","messageID":"m","sessionID":"s","tool":"b","state":{"metadata":{"exit":2.5}}})", false},
        {R"({"type":"tool","id":"p","messageID":"m","sessionID":"s","tool":"b","state":{"metadata":{"exit":2147483648}}})", false},
        {R"({"type":"tool","id":"p","messageID":"m","sessionID":"s","tool":"b","state":{"metadata":{"count":-1}}})", false},
        {R"({"type":"tool","id":"p","messageID":"m","sessionID":"s","tool":"b","state":{"metadata":{"truncated":"true"}}})", false},
        {R"({"type":"tool","id":"p","messageID":"m","sessionID":"s","tool":"b","state":{"status":"queued"}})", true},
        {R"({"type":"file","id":"p","messageID":"m","sessionID":"s"})", false},
        {R"({"type":"Text","id":"p","messageID":"m","sessionID":"s"})", false},
        {R"("text")", false},
        {R"(null)", false},
    };
    for (const auto& c : cases) {
        // Parsed outside reads(), so that a syntax error in the table is not mistaken for a
        // refused part.
        const Json v = Json::parse(c.content);
        EXPECT_EQ(reads([&] { (void)read_part(v); }), c.ok) << c.content;
    }
    // Here the type comes last, after the state, so the reader cannot rely on seeing it before the
    // members it governs.
    const auto part = read_part(Json::parse(R"({"id":"p","messageID":"m","sessionID":"s","tool":"b","type":"tool",
        "state":{"status":"queued","input":{"filePath":"/a","todos":[{"content":"c","status":"s"}]}}})"));
    const auto& tool = std::get<ShareTool>(part);
    EXPECT_EQ(tool.state->status, "queued");
    EXPECT_EQ(tool.state->input->file_path, "/a");
    EXPECT_EQ(utils::json::to_compact(todo_to_json(tool.state->input->todos->at(0))),
              R"({"content":"c","status":"s","priority":null})");

    // The id has to be a string, whereas the role may be left out and then reads as nullopt.
    EXPECT_FALSE(reads([] { (void)read_message(Json::parse(R"({"id":1})")); }));
    EXPECT_EQ(read_message(Json::parse(R"({"id":"m"})")).role, std::nullopt);
    EXPECT_FALSE(reads([] { (void)read_tool_input(Json::parse(R"({"todos":[{"content":"c"}]})")); }));
}

// Each object goes through both readers, because they know different tool names and check
// different members.
TEST(OpencodeRecords, ToolRecordsByName) {
    using AK = ActionTool::Kind;
    using TK = TypedTool::Kind;
    struct Case {
        const char* object;
        std::optional<AK> action;  // none: unreadable
        std::optional<TK> typed;
    };
    const Case cases[] = {
        {R"({"tool":"bash","input":{"command":"ls","timeout":120000,"zzz":1}})", AK::Bash, TK::Other},
        {R"({"tool":"Bash","input":{}})", AK::Other, TK::Other},
        {R"({"tool":"todoread","input":{"todos":"text"}})", AK::Todoread, TK::Other},
        {R"({"tool":"mystery","input":null})", AK::Other, TK::Other},
        {R"({"tool":"read"})", std::nullopt, TK::Read},
        {R"({"tool":"read","input":null})", std::nullopt, std::nullopt},
        {R"({"tool":"webfetch","input":{"url":null,"format":"md"}})", AK::Webfetch, TK::Webfetch},
        {R"({"tool":"edit","input":{"replaceAll":"yes"}})", std::nullopt, TK::Other},
        {R"({"tool":"grep","input":{"timeout":-1}})", std::nullopt, std::nullopt},
        {R"({"tool":"grep","input":{"timeout":1.5}})", std::nullopt, std::nullopt},
        {R"({"tool":"glob","input":{"timeout":"1"}})", std::nullopt, std::nullopt},
        {R"({"input":{}})", std::nullopt, std::nullopt},
        {R"({"tool":3,"input":{}})", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const Json v = Json::parse(c.object);
        // Both start empty for each object, so a reader that throws leaves nullopt, the table's
        // mark for unreadable. Separate try blocks let the second reader run after the first has
        // failed.
        std::optional<AK> a;
        std::optional<TK> t;
        try {
            a = read_action_tool(v).kind;
        } catch (const utils::json::DecodeError&) {
        }
        try {
            t = read_typed_tool(v).kind;
        } catch (const utils::json::DecodeError&) {
        }
        EXPECT_EQ(a, c.action) << c.object;
        EXPECT_EQ(t, c.typed) << c.object;
    }
    // Cases are fetched by position, 0 for bash and 6 for webfetch, so a row put in before them
    // has to shift these indexes.
    const auto bash = read_action_tool(Json::parse(cases[0].object));
    EXPECT_EQ(bash.input.command, "ls");
    EXPECT_EQ(bash.input.timeout, 120000u);
    const auto fetch = read_action_tool(Json::parse(cases[6].object));
    EXPECT_EQ(fetch.input.url, std::nullopt);
    EXPECT_EQ(fetch.input.format, "md");
    // An empty input still writes all its keys, as nulls and in this fixed order.
    EXPECT_EQ(utils::json::to_compact(tool_input_to_json(OcToolInput{})),
              R"({"filePath":null,"path":null,"include":null,"pattern":null,"command":null,"description":null,)"
              R"("url":null,"format":null,"timeout":null,"oldString":null,"newString":null,"replaceAll":null,)"
              R"("content":null,"todos":null})");
}

TEST(OpencodeRecords, ActionOfAToolCall) {
    // Wraps the given text in a tool part so that the state passes through the real reader. The
    // tool name "x" has no effect, as derive_action_type gets the name separately.
    auto state = [](const char* json) { return std::optional<OcToolState>(std::get<ShareTool>(read_part(Json::parse(
        std::string(R"({"type":"tool","id":"p","messageID":"m","sessionID":"s","tool":"x","state":)") + json + "}")))
                                                                   .state); };
    // Turns an absent action into "none", so that one string column can hold both outcomes.
    auto action = [&](const char* tool, const char* st) -> std::string {
        auto a = derive_action_type(tool, state(st), "/w");
        return a ? utils::json::to_compact(logs::action_type_to_json(*a)) : "none";
    };
    struct Case {
        const char* tool;
        const char* state;
        const char* expected;
    };
    const Case cases[] = {
        {"read", R"({"input":{"filePath":"/w/docs/readme.md"}})", R"({"action":"file_read","path":"docs/readme.md"})"},
        {"write", R"({"input":{"filePath":"/w/a.txt"}})",
         R"({"action":"file_edit","path":"a.txt","changes":[{"action":"write","content":""}]})"},
        {"edit", R"({"input":{"filePath":"/w/a.txt"}})", "none"},
        {"edit", R"({"input":{"filePath":"/w/a.txt"},"metadata":{"diff":""}})", "none"},
        {"edit", R"({"input":{"filePath":"/w/a.txt"},"metadata":{"diff":"@@ -1 +1 @@\n-a\n+b\n"}})",
         R"({"action":"file_edit","path":"a.txt","changes":[{"action":"edit","unified_diff":"@@ -1 +1 @@\n-a\n+b\n","has_line_numbers":false}]})"},
        {"bash", R"({})", R"({"action":"command_run","command":"","result":null})"},
        {"grep", R"({"input":{"pattern":"fo+"}})", R"({"action":"search","query":"fo+"})"},
        {"glob", R"({"input":{"pattern":"fo+"}})", R"({"action":"search","query":"fo+"})"},
        {"webfetch", R"({"input":{"url":"http://127.0.0.1/x"}})", R"({"action":"web_fetch","url":"http://127.0.0.1/x"})"},
        {"todowrite", R"({"input":{"todos":[{"content":"a","status":"done","priority":"high"},{"content":"b","status":"todo"}]}})",
         R"({"action":"todo_management","todos":[{"content":"a","status":"done","priority":"high"},{"content":"b","status":"todo","priority":null}],"operation":"write"})"},
        {"todoread", R"({"input":{"todos":[{"content":"a","status":"done"}]}})",
         R"({"action":"todo_management","todos":[],"operation":"read"})"},
        {"task", R"({"input":{}})", "none"},
        {"list", R"({"input":{}})", "none"},
        {"Read", R"({"input":{}})", "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(action(c.tool, c.state), c.expected) << c.tool << " " << c.state;
    // A read call with no state at all still yields an action.
    EXPECT_FALSE(derive_action_type("read", std::nullopt, "/w") == std::nullopt);
}

}  // namespace
}  // namespace orvanta::executors::opencode
