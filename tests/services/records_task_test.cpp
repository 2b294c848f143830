/*
 * Checks how tasks are written and read as JSON, alone and with the added chat facts. The default
 * executor profile needs the most care: the task holds it as text, the JSON shows it as an object,
 * and reading brings it to one fixed form. sample_task and kTaskJson describe the same task and
 * must be changed together. The error table and the flat-form test both build on kTaskJson.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "services/model_json/task.hpp"
#include "support/case_names.hpp"
#include "utils/json/writer.hpp"

namespace {

namespace json = orvanta::utils::json;
namespace records = orvanta::services::records;
using orvanta::db::models::Task;
using orvanta::db::models::TaskStatus;
using orvanta::db::models::TaskWithChatStatus;
using orvanta::utils::DateTime;
using orvanta::utils::Uuid;

constexpr const char* kId = "0b6a6f5e-4c3d-4e2f-9a1b-7c8d9e0f1a2b";
constexpr const char* kProject = "1c7b7f6e-5d4e-4f3a-8b2c-8d9e0f1a2b3c";

// Description, parent chat, archive time and default profile stay unset. The first three are
// expected as null, while the profile is expected to be missing from the JSON.
Task sample_task() {
    Task t;
    t.id = *Uuid::parse(kId);
    t.project_id = *Uuid::parse(kProject);
    t.title = "Fix the build";
    t.status = TaskStatus::InProgress;
    t.actions_required_count = 2;
    t.auto_start_next_step = true;
    t.created_at = *DateTime::parse_rfc3339("2025-01-02T03:04:05Z");
    // One time has a fraction and the other has none, so the written text shows that .250 keeps
    // its three digits and that whole seconds get no fraction.
    t.updated_at = *DateTime::parse_rfc3339("2025-01-02T03:04:05.250Z");
    return t;
}

// The text ends with the closing brace, which the flat-form test cuts off to append more keys.
const std::string kTaskJson = std::string(R"({"id":")") + kId + R"(","project_id":")" + kProject +
                              R"(","title":"Fix the build","description":null,"status":"inprogress",)"
                              R"("actions_required_count":2,"parent_chat_id":null,"auto_start_next_step":true,)"
                              R"("archived_at":null,"created_at":"2025-01-02T03:04:05Z",)"
                              R"("updated_at":"2025-01-02T03:04:05.250Z"})";

TEST(TaskRecord, WritesElevenKeysWithoutProfile) {
    const auto value = json::to_json(sample_task());
    // Eleven keys as long as no default profile is set; setting one adds a twelfth.
    EXPECT_EQ(value.size(), 11u);
    EXPECT_EQ(json::to_compact(value), kTaskJson);

    const Task back = json::from_json<Task>(value);
    EXPECT_EQ(back.default_executor_profile_id, std::nullopt);
    EXPECT_EQ(json::to_compact(json::to_json(back)), kTaskJson);

    auto with_null = json::parse_strict(kTaskJson);
    // A null profile and a missing one both read as unset.
    with_null["default_executor_profile_id"] = nullptr;
    EXPECT_EQ(json::from_json<Task>(with_null).default_executor_profile_id, std::nullopt);
}

TEST(TaskRecord, ProfileTextBecomesAnObject) {
    Task t = sample_task();
    // Stored as text, yet the JSON must hold an object here and not a quoted string.
    t.default_executor_profile_id = R"({"executor":"CLAUDE_CODE"})";
    const auto value = json::to_json(t);
    ASSERT_TRUE(value["default_executor_profile_id"].is_object());
    EXPECT_EQ(json::to_compact(value["default_executor_profile_id"]), R"({"executor":"CLAUDE_CODE"})");
    // Its place is between auto_start_next_step and archived_at.
    auto it = value.begin();
    // Position 8 counted from zero: id, project_id, title, description, status,
    // actions_required_count, parent_chat_id and auto_start_next_step take 0 to 7.
    std::advance(it, 8);
    EXPECT_EQ(it.key(), "default_executor_profile_id");

    auto input = json::parse_strict(kTaskJson);
    // Spaces, key order, the "profile" key and the lower-case name all differ from the stored
    // form, which is compact, puts the executor first and spells it CODEX.
    input["default_executor_profile_id"] = json::parse_strict(R"({ "variant" : "PLAN", "profile" : "codex" })");
    EXPECT_EQ(json::from_json<Task>(input).default_executor_profile_id,
              std::optional<std::string>(R"({"executor":"CODEX","variant":"PLAN"})"));
    EXPECT_EQ(records::default_executor_profile_id(json::from_json<Task>(input))->variant,
              std::optional<std::string>("PLAN"));

    // Text that is not JSON makes writing throw, while the typed lookup on the same task just
    // returns no profile.
    t.default_executor_profile_id = "plain words";
    EXPECT_THROW(json::to_json(t), json::DecodeError);
    EXPECT_EQ(records::default_executor_profile_id(t), std::nullopt);
}

struct TaskError {
    const char* key;
    const char* value;  // JSON text put under `key`; empty removes the key
    const char* message;
};

// Shown with the case in the test's output.
void PrintTo(const TaskError& c, std::ostream* os) { *os << c.key << " = " << (*c.value ? c.value : "(absent)"); }

class TaskReadErrors : public ::testing::TestWithParam<TaskError> {};

TEST_P(TaskReadErrors, NamesTheProblem) {
    const auto& c = GetParam();
    // Parsed anew for each row, so a change made for one case cannot reach another.
    auto input = json::parse_strict(kTaskJson);
    if (std::string(c.value).empty()) input.erase(c.key);
    else input[c.key] = json::parse_strict(c.value);
    try {
        json::from_json<Task>(input);
        FAIL() << c.key;
    } catch (const json::DecodeError& e) {
        EXPECT_EQ(e.message(), c.message);
    }
}

// 2147483648 is one more than the largest 32-bit signed value, 2147483647. The status row shows
// that the underscore spelling is rejected, since the accepted word is inprogress.
const TaskError kTaskErrors[] = {
    TaskError{"status", R"("in_progress")",
              "unknown variant `in_progress`, expected one of `todo`, `inprogress`, `inreview`, `done`, `cancelled`"},
    TaskError{"actions_required_count", "2147483648", "invalid value: integer `2147483648`, expected i32"},
    TaskError{"auto_start_next_step", "1", "invalid type: integer `1`, expected a boolean"},
    TaskError{"title", "", "missing field `title`"}, TaskError{"updated_at", "", "missing field `updated_at`"},
};

INSTANTIATE_TEST_SUITE_P(Cases, TaskReadErrors, ::testing::ValuesIn(kTaskErrors),
                         orvanta::testing::named_cases(kTaskErrors, [](const TaskError& c) {
                             return std::string(c.key) + " " + (*c.value ? c.value : "absent");
                         }));

TEST(TaskRecord, ReadsUuidsInAnyFormAndOffsets) {
    auto input = json::parse_strict(kTaskJson);
    // Braces and capitals are accepted on reading, but the id is written in lower case without
    // braces.
    input["id"] = "{0B6A6F5E-4C3D-4E2F-9A1B-7C8D9E0F1A2B}";
    // 05:04:05 at two hours ahead of UTC is 03:04:05Z, the form in which it is written back.
    input["created_at"] = "2025-01-02T05:04:05+02:00";
    const Task t = json::from_json<Task>(input);
    EXPECT_EQ(t.id.to_string(), kId);
    EXPECT_EQ(t.created_at.to_rfc3339(), "2025-01-02T03:04:05Z");
}

TEST(TaskWithChatStatusRecord, IsWrittenFlat) {
    // The values are matched by position: the task, then the chat-in-progress, merged, failed and
    // started flags, then branch and base branch. Reordering the fields of the struct would
    // silently shift them.
    TaskWithChatStatus t{sample_task(), true, false, true, true, std::nullopt, "main"};
    const std::string text = json::to_compact(json::to_json(t));
    // Drops the final brace of the task's JSON and continues with the added keys, so the task's
    // fields sit at the top level and not in a nested object.
    const std::string expected = kTaskJson.substr(0, kTaskJson.size() - 1) +
                                 R"(,"has_in_progress_chat":true,"has_merged_chat":false,"last_chat_failed":true,)"
                                 R"("is_started":true,"branch":null,"base_branch":"main"})";
    EXPECT_EQ(text, expected);

    const auto back = json::from_json<TaskWithChatStatus>(json::parse_strict(text));
    EXPECT_EQ(json::to_compact(json::to_json(back)), text);

    auto no_base = json::parse_strict(text);
    // Two keys are removed so that the one named in the error shows which check comes first.
    no_base.erase("base_branch");
    no_base.erase("title");
    try {
        json::from_json<TaskWithChatStatus>(no_base);
        FAIL();
    } catch (const json::DecodeError& e) {
        // The outer facts are checked before the task's own keys.
        EXPECT_EQ(e.message(), "missing field `base_branch`");
    }
    auto no_branch = json::parse_strict(text);
    // Unlike base_branch, branch may be missing and then reads as unset.
    no_branch.erase("branch");
    EXPECT_EQ(json::from_json<TaskWithChatStatus>(no_branch).branch, std::nullopt);
}

}  // namespace
