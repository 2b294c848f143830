/*
 * Checks that executor actions are read from JSON leniently but written in one canonical form. A
 * table of inputs drives a parameterised test: accepted rows must come back as the expected text
 * and read again to an equal action, and refused rows must fail with an exact message. The
 * remaining tests build or read actions directly to cover chained steps and their ownership,
 * agreement between the text and in-memory Json routes, and a field type that keeps JSON it cannot
 * read as an action. kSetup, already canonical, serves as both input and expected output in
 * several places.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "executors/actions.hpp"
#include "support/case_names.hpp"
#include "utils/json/writer.hpp"

namespace {

namespace ex = orvanta::executors;
namespace json = orvanta::utils::json;
using ex::ExecutorAction;

// Canonical means the type comes first, then the step's fields in a fixed order, and next_action
// is written out even when it is null. Changing the writer's order or dropping the null breaks
// each test that compares with this text.
constexpr const char* kSetup =
    R"({"typ":{"type":"ScriptRequest","script":"npm install","language":"Bash","context":"SetupScript"},"next_action":null})";

struct ActionCase {
    // Accepted input may be looser than the output: fields in another order, no next_action, or
    // unknown fields, which are dropped. It may also use other names, so profile_variant_label
    // with profile "claude-code" is written as executor_profile_id with executor "CLAUDE_CODE".
    const char* input;
    const char* expected;  // compact text written back, or the reader's message
    bool ok;
};

// Shown with the case in the test's output.
void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.input; }

// Takes its rows by reference from the parameter, so a new case needs just a new entry in the
// table.
class ActionRead : public ::testing::TestWithParam<ActionCase> {};

TEST_P(ActionRead, ReadsAndWritesCanonically) {
    const auto& c = GetParam();
    if (c.ok) {
        const auto action = ex::parse_executor_action(c.input);
        EXPECT_EQ(ex::to_compact_text(action), c.expected);
        // The canonical text must read back to the same action. The text comparison alone would
        // not show that the reader accepts what the writer produces.
        EXPECT_EQ(ex::parse_executor_action(ex::to_compact_text(action)), action);
    } else {
        // A try block is used because the message is compared as well as the type. An exception of
        // another type is not caught here and fails the test through the framework.
        try {
            ex::parse_executor_action(c.input);
            // Reached when a row meant to fail was read after all; FAIL also leaves the test body.
            FAIL() << "read " << c.input;
        } catch (const json::DecodeError& e) {
            EXPECT_EQ(e.message(), c.expected) << c.input;
        }
    }
}

// Tags can be given by index, 0 to 3: 2 reads as ScriptRequest and 3 as TerminalRequest. 4 is
// reported as out of range, but -1 as the wrong type. In the sequence form the length counts the
// fields after the tag, so [3] is "length 0" while [] has no tag at all. Giving a field under both
// of its names is a duplicate, reported under the canonical name. An absent variant stays absent
// in the output, whereas an absent next_action becomes null.
const ActionCase kActionCases[] = {
    ActionCase{kSetup, kSetup, true},
    // Without next_action, and with "type" after the fields.
    ActionCase{R"({"typ":{"context":"DevServer","script":"npm run dev","language":"Bash","type":"ScriptRequest"}})",
               R"({"typ":{"type":"ScriptRequest","script":"npm run dev","language":"Bash","context":"DevServer"},"next_action":null})",
               true},
    ActionCase{
        R"({"typ":{"type":"CodingAgentInitialRequest","prompt":"","profile_variant_label":{"profile":"claude-code","variant":"PLAN"}}})",
        R"({"typ":{"type":"CodingAgentInitialRequest","prompt":"","executor_profile_id":{"executor":"CLAUDE_CODE","variant":"PLAN"}},"next_action":null})",
        true},
    ActionCase{
        R"({"status":"x","typ":{"type":"TerminalRequest","shell_name":"zsh","script":"ls"},"next_action":null})",
        R"({"typ":{"type":"TerminalRequest","shell_name":"zsh"},"next_action":null})", true},
    ActionCase{
        R"({"typ":{"type":"CodingAgentFollowUpRequest","prompt":"go on","session_id":"s-1","executor_profile_id":{"executor":"CODEX"}},"next_action":null})",
        R"({"typ":{"type":"CodingAgentFollowUpRequest","prompt":"go on","session_id":"s-1","executor_profile_id":{"executor":"CODEX"}},"next_action":null})",
        true},
    // The tag by its index, a step as the sequence of its tag and fields, and a
    // language or context as an object whose one key names it: each reads as the
    // canonical form.
    ActionCase{R"({"typ":{"type":3,"shell_name":"zsh"}})",
               R"({"typ":{"type":"TerminalRequest","shell_name":"zsh"},"next_action":null})", true},
    ActionCase{R"({"typ":[2,"npm install",{"Bash":null},{"SetupScript":null}]})", kSetup, true},
    ActionCase{R"({"typ":["ScriptRequest","npm install","Bash","SetupScript"]})", kSetup, true},
    ActionCase{R"({"typ":["CodingAgentFollowUpRequest","go on","s-1",{"executor":"CODEX"}]})",
               R"({"typ":{"type":"CodingAgentFollowUpRequest","prompt":"go on","session_id":"s-1","executor_profile_id":{"executor":"CODEX"}},"next_action":null})",
               true},
    ActionCase{
        R"({"typ":{"type":"ScriptRequest","script":"npm install","language":{"Bash":null},"context":{"SetupScript":null}}})",
        kSetup, true},
    ActionCase{R"({"typ":{"type":4,"shell_name":"zsh"}})", "invalid value: integer `4`, expected variant index 0 <= i < 4",
               false},
    ActionCase{R"({"typ":{"type":-1,"shell_name":"zsh"}})", "invalid type: integer `-1`, expected variant identifier",
               false},
    ActionCase{R"({"typ":[]})", "invalid length 0, expected internally tagged enum ExecutorActionType", false},
    ActionCase{R"({"typ":[3]})", "invalid length 0, expected struct TerminalRequest with 1 element", false},
    ActionCase{R"({"typ":{"type":"ScriptRequest","script":"x","language":{"Bash":1},"context":"SetupScript"}})",
               "invalid type: integer `1`, expected unit variant", false},
    ActionCase{R"({"typ":{"type":"ScriptRequest","script":"x","language":{"Bash":null,"Zsh":null},"context":"SetupScript"}})",
               "invalid length, expected a map with a single key naming enum ScriptRequestLanguage", false},
    ActionCase{R"({"typ":{"type":"ScriptRequest","script":"x","language":{"bash":null},"context":"SetupScript"}})",
               "unknown variant `bash`, expected `Bash`", false},
    ActionCase{R"({"next_action":null})", "missing field `typ`", false},
    ActionCase{R"({"typ":{"script":"x"}})", "missing field `type`", false},
    ActionCase{R"({"typ":{"type":"ShellRequest"}})",
               "unknown variant `ShellRequest`, expected one of `CodingAgentInitialRequest`, "
               "`CodingAgentFollowUpRequest`, `ScriptRequest`, `TerminalRequest`",
               false},
    ActionCase{R"({"typ":{"type":"ScriptRequest","script":"x","language":"bash","context":"SetupScript"}})",
               "unknown variant `bash`, expected `Bash`", false},
    ActionCase{R"({"typ":{"type":"ScriptRequest","script":"x","language":"Bash","context":"Setup"}})",
               "unknown variant `Setup`, expected one of `SetupScript`, `CleanupScript`, `DevServer`", false},
    ActionCase{R"({"typ":{"type":"ScriptRequest","script":"x","language":"Bash"}})", "missing field `context`",
               false},
    ActionCase{R"({"typ":{"type":"CodingAgentFollowUpRequest","prompt":"p","executor_profile_id":{"executor":"AMP"}}})",
               "missing field `session_id`", false},
    ActionCase{R"({"typ":{"type":"TerminalRequest","shell_name":null}})",
               "invalid type: null, expected a string", false},
    ActionCase{
        R"({"typ":{"type":"CodingAgentInitialRequest","prompt":"p","executor_profile_id":{"executor":"AMP"},"profile_variant_label":{"executor":"AMP"}}})",
        "duplicate field `executor_profile_id`", false},
    ActionCase{R"({"typ":{"type":"TerminalRequest","shell_name":"a"},"typ":{"type":"TerminalRequest","shell_name":"b"}})",
               "duplicate field `typ`", false},
    ActionCase{R"({"typ":{"type":"TerminalRequest","type":"TerminalRequest","shell_name":"a"}})",
               "duplicate field `type`", false},
    // A failure deep in the chain fails the whole action.
    ActionCase{
        R"({"typ":{"type":"TerminalRequest","shell_name":"a"},"next_action":{"typ":{"type":"TerminalRequest"}}})",
        "missing field `shell_name`", false},
};

// Test names must be unique and free of punctuation, but these labels hold braces and quotes, and
// two rows share the message about `bash`. The labels therefore go through named_cases and are not
// used as names directly.
INSTANTIATE_TEST_SUITE_P(Cases, ActionRead, ::testing::ValuesIn(kActionCases),
                         orvanta::testing::named_cases(kActionCases, [](const ActionCase& c) {
                             // Accepted rows are labelled by their input and refused ones by their
                             // message, which is the part that tells each group's rows apart best.
                             return c.ok ? std::string("reads ") + c.input : std::string("fails ") + c.expected;
                         }));

// Builds a two-step chain from the last step backwards, because a step owns the one that follows
// it.
TEST(Actions, ChainsNestOneLevelPerStep) {
    ExecutorAction agent(ex::CodingAgentInitialRequest{"fix it", {ex::BaseCodingAgent::ClaudeCode, "PLAN"}});
    // The next step is a copy of agent on the heap, owned by setup through a unique pointer.
    ExecutorAction setup(ex::ScriptRequest{"npm install", ex::ScriptRequestLanguage::Bash, ex::ScriptContext::SetupScript},
                         std::make_unique<ExecutorAction>(agent));
    const std::string text = ex::to_compact_text(setup);
    EXPECT_EQ(text,
              R"({"typ":{"type":"ScriptRequest","script":"npm install","language":"Bash","context":"SetupScript"},)"
              R"("next_action":{"typ":{"type":"CodingAgentInitialRequest","prompt":"fix it","executor_profile_id":)"
              R"({"executor":"CLAUDE_CODE","variant":"PLAN"}},"next_action":null}})");
    const auto back = ex::parse_executor_action(text);
    EXPECT_EQ(back, setup);
    // The pointer is followed on the next lines, so a null here has to stop the test.
    ASSERT_NE(back.next_action, nullptr);
    EXPECT_EQ(back.next_action->typ.kind_name(), "CodingAgentInitialRequest");
    // The null written at the end of the text reads back as a null pointer, which is what marks
    // the last step.
    EXPECT_EQ(back.next_action->next_action, nullptr);

    // Copies own their chain.
    ExecutorAction copy = setup;
    // Were the pointed-to step shared between copies, this assignment would also change the step
    // that setup holds, and the std::get below would throw because setup's next step would be a
    // TerminalRequest.
    copy.next_action->typ = ex::TerminalRequest{"bash"};
    EXPECT_EQ(std::get<ex::CodingAgentInitialRequest>(setup.next_action->typ).prompt, "fix it");
}

TEST(Actions, InMemoryFormMatchesTheText) {
    const auto action = ex::parse_executor_action(kSetup);
    const json::Json value = json::to_json(action);
    // This equality also needs Json objects to keep insertion order: sorted keys would put
    // next_action before typ.
    EXPECT_EQ(json::to_compact(value), kSetup);
    EXPECT_EQ(json::from_json<ExecutorAction>(value), action);
}

TEST(Actions, FieldKeepsJsonThatIsNoLongerAnAction) {
    const auto parsed = ex::ExecutorActionField::from_text(kSetup);
    EXPECT_TRUE(parsed.is_action());

    // Valid JSON, but with no typ, so parse_executor_action would refuse it. The field keeps the
    // value instead of throwing, and the keys come back as zeta, alpha and b, a, not sorted.
    const auto old = ex::ExecutorActionField::from_text(R"({"zeta":1,"alpha":{"b":2,"a":1}})");
    EXPECT_FALSE(old.is_action());
    EXPECT_EQ(json::to_compact(json::to_json(old)), R"({"zeta":1,"alpha":{"b":2,"a":1}})");

    // Null is kept as a value like any other and is written back as null, not treated as an action
    // or an error.
    const auto null_value = ex::ExecutorActionField::from_value(json::Json(nullptr));
    EXPECT_FALSE(null_value.is_action());
    EXPECT_EQ(json::to_compact(json::to_json(null_value)), "null");

    // The leniency ends at JSON itself: text that does not parse leaves no value to keep, so it
    // throws.
    EXPECT_THROW(ex::ExecutorActionField::from_text("plain words"), json::DecodeError);
}

}  // namespace
