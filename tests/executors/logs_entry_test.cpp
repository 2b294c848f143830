/*
 * Checks how a normalized log entry is read from JSON and written back, together with the tool
 * status and tool action nested inside it. Reading is tolerant of key order, unknown keys and
 * absent optionals, but strict about required keys, value types and the spelling of names. Writing
 * gives one fixed form, with absent optionals as null, so most tests compare compact text and
 * thereby also pin the key order. The table of action cases at the end wraps each action in a
 * whole tool_use entry, so actions are read along the same path as real entries.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "executors/logs/entry.hpp"
#include "support/case_names.hpp"
#include "utils/json/reader.hpp"
#include "utils/json/writer.hpp"

namespace orvanta::executors::logs {
namespace {

using utils::json::Json;
using utils::json::to_compact;

Json parse(const std::string& text) { return Json::parse(text); }

// Only a DecodeError counts as a refusal; an exception of another type escapes and fails the test,
// so a crash in the reader cannot pass for a rejected entry.
bool entry_reads(const std::string& text) {
    try {
        entry_from_json(parse(text));
        return true;
    } catch (const utils::json::DecodeError&) {
        return false;
    }
}

// The action is pasted in as raw JSON text, so it must be a complete value. The rest of the entry
// is valid, which means that a refusal comes from the action alone.
std::string tool_entry(const std::string& action) {
    return R"({"entry_type":{"type":"tool_use","tool_name":"t","action_type":)" + action +
           R"(,"status":{"status":"created"}},"content":"c"})";
}

// An entry made without a timestamp or metadata still writes both keys, as null, so a consumer
// finds the same four keys whether or not they carry a value.
TEST(NormalizedEntryJson, WritesAllFourKeysInOrder) {
    const NormalizedEntry e = make_entry(AssistantMessage{}, "hi");
    EXPECT_EQ(to_compact(entry_to_json(e)),
              R"({"timestamp":null,"entry_type":{"type":"assistant_message"},"content":"hi","metadata":null})");
}

// The first text leaves metadata out and the second sets it to null, and the two must compare
// equal. Empty content is a valid value, unlike missing content, which the next test refuses.
TEST(NormalizedEntryJson, ReadsMissingAndNullOptionalsAsAbsent) {
    const auto a = entry_from_json(parse(R"({"entry_type":{"type":"thinking"},"content":""})"));
    const auto b = entry_from_json(parse(R"({"entry_type":{"type":"thinking"},"content":"","metadata":null})"));
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a.timestamp);
    EXPECT_FALSE(a.metadata);
    EXPECT_TRUE(std::holds_alternative<Thinking>(a.entry_type));
}

// Each text departs from a readable entry in its own way, such as a missing content or entry_type,
// a kind in the wrong case, or a number where text belongs. The tool_use text has a sound search
// action and fails for its missing status.
TEST(NormalizedEntryJson, RejectsIncompleteOrMisspelledEntries) {
    const std::vector<std::string> bad = {
        R"({"entry_type":{"type":"thinking"}})",
        R"({"content":"x"})",
        R"({"entry_type":{"type":"Thinking"},"content":"x"})",
        R"({"entry_type":{"type":"assistantMessage"},"content":"x"})",
        R"({"entry_type":{"type":"tool_use","tool_name":"t","action_type":{"action":"search","query":"q"}},"content":"x"})",
        R"({"entry_type":{"type":"user_feedback"},"content":"x"})",
        R"({"entry_type":{"type":"thinking"},"content":5})",
        R"({"entry_type":{"type":"thinking"},"content":"x","timestamp":7})",
    };
    for (const auto& text : bad) EXPECT_FALSE(entry_reads(text)) << text;
}

// The repeat is refused by parse_strict while it reads the text, before entry_from_json would be
// given anything.
TEST(NormalizedEntryJson, RepeatedKeyInTextRejectsTheEntry) {
    EXPECT_THROW(utils::json::parse_strict(R"({"entry_type":{"type":"thinking"},"content":"a","content":"b"})"),
                 utils::json::DecodeError);
}

// Ignored means dropped: the extra key does not come back when the kind is written again.
TEST(NormalizedEntryJson, ExtraKeysOnKindsAreIgnored) {
    const auto e = entry_from_json(parse(R"({"entry_type":{"type":"assistant_message","extra":1},"content":"x"})"));
    EXPECT_TRUE(std::holds_alternative<AssistantMessage>(e.entry_type));
    EXPECT_EQ(to_compact(entry_type_to_json(e.entry_type)), R"({"type":"assistant_message"})");
}

TEST(ToolStatusJson, DeniedAndPendingForms) {
    const ToolStatus denied = StatusDenied{};
    EXPECT_EQ(to_compact(tool_status_to_json(denied)), R"({"status":"denied","reason":null})");
    EXPECT_EQ(tool_status_from_json(tool_status_to_json(denied)), denied);

    // Keys may come in any order, and times are normalised to UTC on writing: 10:15:02+01:00
    // becomes 09:15:02Z, while the fraction .120 is kept and no fraction is added where none was
    // given.
    const auto pending = tool_status_from_json(parse(
        R"({"timeout_at":"2025-01-31T10:15:02+01:00","status":"pending_approval","approval_id":"a1","requested_at":"2025-01-31T09:15:02.120Z"})"));
    EXPECT_EQ(to_compact(tool_status_to_json(pending)),
              R"({"status":"pending_approval","approval_id":"a1","requested_at":"2025-01-31T09:15:02.120Z","timeout_at":"2025-01-31T09:15:02Z"})");
    // An approval id alone is not enough; this text lacks requested_at and timeout_at.
    EXPECT_THROW(tool_status_from_json(parse(R"({"status":"pending_approval","approval_id":"a1"})")),
                 utils::json::DecodeError);
    EXPECT_THROW(tool_status_from_json(parse(R"({"status":"Created"})")), utils::json::DecodeError);
}

// A pending approval yields no tool status, so callers have to handle an empty result. Approval
// maps to created, not success, because the tool has only been allowed to run and has no outcome
// yet. A denial keeps its reason, or the lack of one.
TEST(ToolStatus, FromApprovalStatus) {
    using utils::approvals::ApprovalStatus;
    EXPECT_FALSE(ToolStatus::from_approval_status(ApprovalStatus::pending()));
    EXPECT_EQ(ToolStatus::from_approval_status(ApprovalStatus::approved()), ToolStatus::created());
    EXPECT_EQ(ToolStatus::from_approval_status(ApprovalStatus::denied("no")), ToolStatus(StatusDenied{"no"}));
    EXPECT_EQ(ToolStatus::from_approval_status(ApprovalStatus::denied()), ToolStatus(StatusDenied{}));
    EXPECT_EQ(ToolStatus::from_approval_status(ApprovalStatus::timed_out()), ToolStatus(StatusTimedOut{}));
}

// with_tool_status returns a changed copy, and returns nothing for an entry that is not a tool
// use. Timestamp, metadata and content must survive the copy, and the last check makes sure that
// the original keeps its old status.
TEST(NormalizedEntry, WithToolStatus) {
    EXPECT_FALSE(make_entry(AssistantMessage{}, "x").with_tool_status(ToolStatus::success()));
    NormalizedEntry tool = make_entry(ToolUse{"Bash", CommandRunAction{"ls", std::nullopt}, ToolStatus::created()}, "`ls`",
                                      Json::parse(R"([1,{"a":null}])"));
    tool.timestamp = "t";
    const auto updated = tool.with_tool_status(ToolStatus::success());
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->timestamp, tool.timestamp);
    EXPECT_EQ(updated->metadata, tool.metadata);
    EXPECT_EQ(updated->content, tool.content);
    EXPECT_EQ(std::get<ToolUse>(updated->entry_type).status, ToolStatus::success());
    EXPECT_EQ(std::get<ToolUse>(tool.entry_type).status, ToolStatus::created());
}

// Each action text reads and is written back exactly as the expected text.
struct ActionCase {
    std::string input;
    std::string written;  // empty: the entry does not read
};

// Shown with the case in the test's output.
void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.input; }

class ActionTypeJson : public ::testing::TestWithParam<ActionCase> {};

// The comparison is on compact text, so a wrong key order fails as surely as a wrong value.
TEST_P(ActionTypeJson, ReadsAndWritesBack) {
    const auto& c = GetParam();
    const std::string text = tool_entry(c.input);
    if (c.written.empty()) {
        EXPECT_FALSE(entry_reads(text)) << c.input;
        return;
    }
    const auto e = entry_from_json(parse(text));
    EXPECT_EQ(to_compact(action_type_to_json(std::get<ToolUse>(e.entry_type).action_type)), c.written);
}

const ActionCase kActionCases[] = {
    ActionCase{R"({"path":"a","action":"file_read"})", R"({"action":"file_read","path":"a"})"},
    ActionCase{R"({"action":"file_read","Path":"a"})", ""},
    ActionCase{R"({"action":"File_read","path":"a"})", ""},
    ActionCase{R"({"action":"nothing"})", ""},
    ActionCase{R"({"action":"file_edit","path":"p","changes":[{"action":"delete","x":1},{"content":"c","action":"write"}]})",
               R"({"action":"file_edit","path":"p","changes":[{"action":"delete"},{"action":"write","content":"c"}]})"},
    ActionCase{R"({"action":"file_edit","path":"p","changes":[]})", R"({"action":"file_edit","path":"p","changes":[]})"},
    ActionCase{R"({"action":"file_edit","path":"p","changes":[{"action":"edit","unified_diff":"d","has_line_numbers":true},{"action":"rename","new_path":"q"}]})",
               R"({"action":"file_edit","path":"p","changes":[{"action":"edit","unified_diff":"d","has_line_numbers":true},{"action":"rename","new_path":"q"}]})"},
    ActionCase{R"({"action":"command_run","command":"ls"})", R"({"action":"command_run","command":"ls","result":null})"},
    ActionCase{R"({"action":"command_run","command":"ls","result":null})", R"({"action":"command_run","command":"ls","result":null})"},
    ActionCase{R"({"action":"command_run","command":"ls","result":{}})",
               R"({"action":"command_run","command":"ls","result":{"exit_status":null,"output":null}})"},
    ActionCase{R"({"action":"command_run","command":"ls","result":{"exit_status":{"type":"exit_code","code":-1}}})",
               R"({"action":"command_run","command":"ls","result":{"exit_status":{"type":"exit_code","code":-1},"output":null}})"},
    ActionCase{R"({"action":"command_run","command":"ls","result":{"exit_status":{"type":"exit_code","code":2147483648}}})", ""},
    ActionCase{R"({"action":"command_run","command":"ls","result":{"exit_status":{"type":"exit_code","code":1.5}}})", ""},
    ActionCase{R"({"action":"command_run","command":"ls","result":{"output":"o","exit_status":{"success":true,"type":"success"}}})",
               R"({"action":"command_run","command":"ls","result":{"exit_status":{"type":"success","success":true},"output":"o"}})"},
    ActionCase{R"({"action":"tool","tool_name":"t"})", R"({"action":"tool","tool_name":"t","arguments":null,"result":null})"},
    ActionCase{R"({"action":"tool","tool_name":"t","arguments":null})", R"({"action":"tool","tool_name":"t","arguments":null,"result":null})"},
    ActionCase{R"({"action":"tool","tool_name":"t","arguments":[1,"a"]})", R"({"action":"tool","tool_name":"t","arguments":[1,"a"],"result":null})"},
    ActionCase{R"({"action":"tool","tool_name":"t","result":{"type":"markdown","value":"x"}})", ""},
    ActionCase{R"({"action":"tool","tool_name":"t","result":{"value":null,"type":{"type":"json","more":1}}})",
               R"({"action":"tool","tool_name":"t","arguments":null,"result":{"type":{"type":"json"},"value":null}})"},
    ActionCase{R"({"action":"todo_management","operation":"write","todos":[{"content":"c","status":"s"}]})",
               R"({"action":"todo_management","todos":[{"content":"c","status":"s","priority":null}],"operation":"write"})"},
    ActionCase{R"({"action":"todo_management","operation":"write","todos":[{"content":"c"}]})", ""},
    ActionCase{R"({"action":"task_create","description":"d"})", R"({"action":"task_create","description":"d"})"},
    ActionCase{R"({"action":"plan_presentation","plan":"p"})", R"({"action":"plan_presentation","plan":"p"})"},
    ActionCase{R"({"action":"web_fetch","url":"u"})", R"({"action":"web_fetch","url":"u"})"},
    ActionCase{R"({"action":"search","query":null})", ""},
    ActionCase{R"({"action":"other","description":"d"})", R"({"action":"other","description":"d"})"},
};

// The same array supplies both values and names, so each name stays with its case.
INSTANTIATE_TEST_SUITE_P(Cases, ActionTypeJson, ::testing::ValuesIn(kActionCases),
                         orvanta::testing::named_cases(kActionCases, [](const ActionCase& c) {
                             return (c.written.empty() ? "refuses " : "reads ") + c.input;
                         }));

}  // namespace
}  // namespace orvanta::executors::logs
