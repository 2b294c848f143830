/*
 * Tests the JSON form of execution processes, with most attention on executor_action, which the
 * record holds as raw JSON. Writing passes that JSON through unchanged, and turning it into a
 * typed action is a separate step that may fail. The parameterized test starts from kProcessJson,
 * changes one key and checks that reading either works or gives the expected message.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "services/model_json/execution_process.hpp"
#include "support/case_names.hpp"
#include "utils/json/writer.hpp"

namespace {

namespace json = orvanta::utils::json;
namespace records = orvanta::services::records;
using orvanta::db::models::ChatRole;
using orvanta::db::models::ExecutionProcess;
using orvanta::db::models::ExecutionProcessRunReason;
using orvanta::db::models::ExecutionProcessStatus;
using orvanta::utils::DateTime;
using orvanta::utils::Uuid;

// Used both in the record and in the expected text, so the two sides cannot drift apart.
constexpr const char* kAction =
    R"({"typ":{"type":"ScriptRequest","script":"make","language":"Bash","context":"SetupScript"},"next_action":null})";

// A process that is still running: exit code, completion time and the later commit are unset and
// are expected as null.
ExecutionProcess running_process() {
    ExecutionProcess p;
    p.id = *Uuid::parse("5ab1bd0c-9b8c-4d7e-8f6a-2b3c4d5e6f70");
    p.chat_id = *Uuid::parse("6bc2ce1d-0c9d-4e8f-9a7b-3c4d5e6f7081");
    p.chat_role = ChatRole::Reviewer;
    p.run_reason = ExecutionProcessRunReason::SetupScript;
    p.executor_action = json::parse_strict(kAction);
    p.before_head_commit = "abc123";
    p.status = ExecutionProcessStatus::Running;
    p.started_at = *DateTime::parse_rfc3339("2025-05-06T07:08:09Z");
    p.created_at = p.started_at;
    p.updated_at = p.started_at;
    return p;
}

// The first piece has to be a std::string, because two plain character pointers cannot be joined
// with +.
const std::string kProcessJson =
    std::string(R"({"id":"5ab1bd0c-9b8c-4d7e-8f6a-2b3c4d5e6f70","chat_id":"6bc2ce1d-0c9d-4e8f-9a7b-3c4d5e6f7081",)") +
    R"("chat_role":"reviewer","run_reason":"setupscript","executor_action":)" + kAction +
    R"(,"before_head_commit":"abc123","after_head_commit":null,"status":"running","exit_code":null,)"
    R"("dropped":false,"started_at":"2025-05-06T07:08:09Z","completed_at":null,)"
    R"("created_at":"2025-05-06T07:08:09Z","updated_at":"2025-05-06T07:08:09Z"})";

TEST(ExecutionProcessRecord, WritesEveryKey) {
    const auto value = json::to_json(running_process());
    EXPECT_EQ(value.size(), 14u);
    EXPECT_EQ(json::to_compact(value), kProcessJson);
    const auto back = json::from_json<ExecutionProcess>(value);
    EXPECT_EQ(json::to_compact(json::to_json(back)), kProcessJson);
    // Turns the raw JSON that survived the round trip into a typed action, showing that it is
    // still usable.
    EXPECT_EQ(records::executor_action(back).typ.kind_name(), "ScriptRequest");
}

TEST(ExecutionProcessRecord, KeepsAnActionThatNoLongerReads) {
    ExecutionProcess p = running_process();
    // Valid JSON that is not an action. Its keys are out of alphabetical order on purpose for the
    // next check: they must come back as zeta, alpha.
    p.executor_action = json::parse_strict(R"({"zeta":1,"alpha":2})");
    EXPECT_EQ(json::to_compact(json::to_json(p)["executor_action"]), R"({"zeta":1,"alpha":2})");
    // Two ways to look at the same bad action: the field form reports that it is not one, while
    // executor_action throws.
    EXPECT_FALSE(records::executor_action_field(p).is_action());
    try {
        records::executor_action(p);
        FAIL();
    } catch (const records::InvalidExecutorActionError& e) {
        EXPECT_STREQ(e.what(), "Executor action is not a valid ExecutorAction JSON object");
    }

    auto input = json::parse_strict(kProcessJson);
    // A null action is accepted as long as the key is there; the table below shows that leaving
    // the key out is an error.
    input["executor_action"] = nullptr;
    const auto back = json::from_json<ExecutionProcess>(input);
    EXPECT_TRUE(back.executor_action.is_null());
    EXPECT_EQ(json::to_json(back)["executor_action"], json::Json(nullptr));
}

struct ProcessCase {
    const char* key;
    const char* value;  // empty removes the key
    const char* message;  // empty: reads
};

// Shown with the case in the test's output.
void PrintTo(const ProcessCase& c, std::ostream* os) { *os << c.key << " = " << (*c.value ? c.value : "(absent)"); }

class ExecutionProcessRead : public ::testing::TestWithParam<ProcessCase> {};

TEST_P(ExecutionProcessRead, FollowsTheReaderRules) {
    const auto& c = GetParam();
    auto input = json::parse_strict(kProcessJson);
    // The value is parsed as JSON, so a string in the table needs its own quotes, as in "done". A
    // key that the record does not have is simply added.
    if (std::string(c.value).empty()) input.erase(c.key);
    else input[c.key] = json::parse_strict(c.value);
    if (std::string(c.message).empty()) {
        EXPECT_NO_THROW(json::from_json<ExecutionProcess>(input));
        // Without this return a successful read would go on to the block below and hit FAIL.
        return;
    }
    try {
        json::from_json<ExecutionProcess>(input);
        FAIL() << c.key;
    } catch (const json::DecodeError& e) {
        EXPECT_EQ(e.message(), c.message);
    }
}

// An absent exit_code reads as unset, but dropped has no default and must be present. The extra
// key shows that unknown keys are ignored.
const ProcessCase kProcessCases[] = {
    ProcessCase{"dropped", "", "missing field `dropped`"},
                          ProcessCase{"executor_action", "", "missing field `executor_action`"},
                          ProcessCase{"exit_code", "", ""}, ProcessCase{"extra", "[1,2]", ""},
                          ProcessCase{"status", R"("done")",
                                      "unknown variant `done`, expected one of `running`, `completed`, `failed`, `killed`"},
                          ProcessCase{"chat_role", R"("critic")", "unknown variant `critic`, expected `main` or `reviewer`"},
                          ProcessCase{"dropped", "2", "invalid type: integer `2`, expected a boolean"},
};

// The name joins key, value and outcome, so the two rows for dropped stay apart: one is "absent
// fails", the other "2 fails".
INSTANTIATE_TEST_SUITE_P(Cases, ExecutionProcessRead, ::testing::ValuesIn(kProcessCases),
                         orvanta::testing::named_cases(kProcessCases, [](const ProcessCase& c) {
                             return std::string(c.key) + " " + (*c.value ? c.value : "absent") + (*c.message ? " fails" : " reads");
                         }));

}  // namespace
