/*
 * Checks the records behind tasks, chats, workflow steps and file editing. Bodies are decoded
 * through a case table that pins status, key path and message, then through tests that look at
 * what omitted, null and empty fields leave behind. Executor profiles get a test of their own
 * because their accepted spellings differ between records. The remaining tests check written
 * answers, including file times, first with fixed time values and then with a real file in a
 * temporary directory.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "server/records/task_records.hpp"
#include "support/temp_env.hpp"
#include "utils/json/rejection.hpp"
#include "utils/json/writer.hpp"

namespace {

namespace j = orvanta::utils::json;
namespace r = orvanta::server::records;
using orvanta::executors::BaseCodingAgent;
using orvanta::executors::ExecutorProfileId;

// Used wherever a case needs a valid id, so that the refusal comes from the field under test.
constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

/// "" when the body decodes, else the status and the plain-text rejection.
template <class T>
std::string rejection(std::string_view body) {
    // A decode that succeeds returns "", which no refusal can equal, since a refusal always starts
    // with a status number and a space.
    try {
        (void)j::from_text<T>(body);
        return {};
    } catch (const j::DecodeError& e) {
        return std::to_string(j::json_rejection_status(e)) + " " + j::json_rejection_text(e);
    }
}

// Builds a task object with the two fixed keys project_id and title. The extra text is pasted in
// before the closing brace, so it must be empty or begin with a comma. With task("") the result
// lacks workflow_id, which one of the cases relies on.
std::string task(std::string_view extra) {
    return std::string(R"({"project_id":")") + std::string(kId) + R"(","title":"t")" + std::string(extra) + "}";
}

struct Case {
    const char* name;
    std::string (*decode)(std::string_view);
    std::string body;
    std::string expected;  ///< "" for accepted; else the beginning of the rejection
};

TEST(RecordsTask, RejectionsNameTheKeyPath) {
    const std::string data = "422 Failed to deserialize the JSON body into the target type: ";
    // Paths name nested keys and zero-based positions, so the third image id is task.image_ids[2].
    // Records differ in how short an array they take: StartTaskRequest accepts [],
    // CreateStepRequest needs at least the title, and CreateTask refuses 2 of its 8 elements. The
    // key "profile" is accepted in place of "executor" by StartTaskRequest but not by
    // CreateStepRequest. An empty body is a 400 parse failure even for an optional record.
    const Case cases[] = {
        {"base branch missing at the top", &rejection<r::CreateTaskRequest>,
         R"({"task":)" + task(R"(,"workflow_id":"w")") + "}", data + "missing field `base_branch` at line 1 column"},
        {"workflow missing inside task", &rejection<r::CreateTaskRequest>,
         R"({"task":)" + task("") + R"(,"base_branch":"main"})", data + "task: missing field `workflow_id` at line 1 column"},
        {"third image id malformed", &rejection<r::CreateAndStartChatRequest>,
         R"({"base_branch":"main","task":)" +
             task(R"(,"workflow_id":"w","image_ids":[")" + std::string(kId) + R"(",")" + std::string(kId) +
                  R"(","nope"])") +
             "}",
         data + "task.image_ids[2]: UUID parsing failed: "},
        {"status in another case", &rejection<r::UpdateTask>, R"({"status":"InProgress"})",
         data + "status: unknown variant `InProgress`, expected one of `todo`, `inprogress`, `inreview`, `done`, "
                "`cancelled` at line 1 column"},
        {"profile under its second key is no plan profile", &rejection<r::CreateStepRequest>,
         R"({"step_title":"s","executor_profile_id":{"profile":"CLAUDE_CODE"}})",
         data + "executor_profile_id: missing field `executor`"},
        {"plan step array empty", &rejection<r::CreateStepRequest>, "[]",
         data + "invalid length 0, expected struct CreateStepRequest with 3 elements"},
        {"start step array short", &rejection<r::StartWorkflowStepRequest>, R"(["s",null,null])",
         data + "invalid length 3, expected struct StartWorkflowStepRequest with 4 elements"},
        {"file content missing", &rejection<r::UpdateFileRequest>, "{}", data + "missing field `content`"},
        {"open editor without file", &rejection<r::OpenFileEditorRequest>, R"({"editor_type":"ZED"})",
         data + "missing field `file_path`"},
        {"null for a record", &rejection<r::UpdateFileRequest>, "null",
         data + "invalid type: null, expected struct UpdateFileRequest"},
        {"empty body of an optional record", &rejection<std::optional<r::OpenTaskEditorRequest>>, "",
         "400 Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
        {"unknown agent in a default profile", &rejection<r::UpdateTask>,
         R"({"default_executor_profile_id":{"executor":"nope"}})",
         data + "default_executor_profile_id.executor: unknown executor 'nope' (normalized to 'NOPE')"},
        {"profile second key accepted", &rejection<r::StartTaskRequest>,
         R"({"executor_profile_id":{"profile":"CLAUDE_CODE"}})", ""},
        {"start with nothing", &rejection<r::StartTaskRequest>, "{}", ""},
        {"start as empty array", &rejection<r::StartTaskRequest>, "[]", ""},
        {"plan step of one element", &rejection<r::CreateStepRequest>, R"(["s"])", ""},
        {"plan step of three elements", &rejection<r::CreateStepRequest>, R"(["s","d",{"executor":"CODEX"}])", ""},
        {"plan step of an unknown agent", &rejection<r::CreateStepRequest>,
         R"({"step_title":"s","executor_profile_id":{"executor":"my agent"}})",
         data + "executor_profile_id.executor: unknown executor 'my agent' (normalized to 'MY AGENT')"},
        {"create task as a full array", &rejection<r::CreateTask>,
         R"([")" + std::string(kId) + R"(","t",null,null,null,"w",null,null])", ""},
        {"create task array short", &rejection<r::CreateTask>, R"([")" + std::string(kId) + R"(","t"])",
         data + "invalid length 2, expected struct CreateTask with 8 elements"},
    };
    for (const auto& c : cases) {
        const std::string got = c.decode(c.body);
        // Compared exactly, because any rejection would satisfy a prefix check against "".
        if (c.expected.empty()) {
            EXPECT_EQ(got, "") << c.name;
        } else {
            // A prefix is enough, since messages may end in a position that the rows leave out. On
            // failure the output shows the case name and the full text received.
            EXPECT_TRUE(got.starts_with(c.expected)) << c.name << "\n  got: " << got;
        }
    }
}

TEST(RecordsTask, OmittedFieldsAreNotGiven) {
    // The unknown key holds a nested array and object, so skipping it means passing over a whole
    // value and still finding base_branch afterwards.
    auto created = j::from_text<r::CreateTaskRequest>(
        R"({"task":)" + task(R"(,"workflow_id":"w","auto_start_next_step":null,"unknown":[1,{"x":2}])") +
        R"(,"base_branch":"main"})");
    EXPECT_EQ(created.task.project_id.to_string(), kId);
    // An explicit null has the same result as the keys that were not sent at all.
    EXPECT_FALSE(created.task.auto_start_next_step.has_value());
    EXPECT_FALSE(created.task.description.has_value());
    EXPECT_FALSE(created.task.image_ids.has_value());
    EXPECT_FALSE(created.task.default_executor_profile_id.has_value());

    // A null description decodes as not given, so the record cannot tell a request to clear it
    // from one that leaves it alone.
    const auto kept = j::from_text<r::UpdateTask>(R"({"description":null})");
    EXPECT_FALSE(kept.title || kept.description || kept.status || kept.parent_chat_id || kept.image_ids ||
                 kept.auto_start_next_step || kept.default_executor_profile_id);

    // An empty list is different from an absent one: the field has a value, and that value holds
    // no ids.
    const auto detach = j::from_text<r::UpdateTask>(R"({"image_ids":[]})");
    ASSERT_TRUE(detach.image_ids.has_value());
    EXPECT_TRUE(detach.image_ids->empty());

    // Reuse of the parent worktree is the default. Absent and null both give true, and only an
    // explicit false turns it off.
    EXPECT_TRUE(j::from_text<r::StartWorkflowStepRequest>(R"({"step_name":"a"})").reuses_parent_worktree());
    EXPECT_TRUE(
        j::from_text<r::StartWorkflowStepRequest>(R"({"step_name":"a","reuse_parent_worktree":null})").reuses_parent_worktree());
    EXPECT_FALSE(
        j::from_text<r::StartWorkflowStepRequest>(R"({"step_name":"a","reuse_parent_worktree":false})").reuses_parent_worktree());

    // The text null is a valid body and gives an empty optional, while a body of zero length is
    // refused, as the table above shows.
    EXPECT_FALSE(j::from_text<std::optional<r::OpenTaskEditorRequest>>("null").has_value());
    // The editor type stays plain text, so an unknown name is not refused at this stage.
    const auto editor = j::from_text<std::optional<r::OpenTaskEditorRequest>>(R"({"editor_type":"NO_SUCH_EDITOR"})");
    ASSERT_TRUE(editor.has_value());
    EXPECT_EQ(editor->editor_type, "NO_SUCH_EDITOR");
    EXPECT_EQ(j::from_text<r::UpdateFileRequest>(R"({"content":""})").content, "");
}

TEST(RecordsTask, ProfilesAreReadUnderTheirOwnRules) {
    // The task keeps the identifier as canonical JSON whatever spelling came in.
    const auto update = j::from_text<r::UpdateTask>(R"({"default_executor_profile_id":{"profile":"claude-code"}})");
    ASSERT_TRUE(update.default_executor_profile_id.has_value());
    EXPECT_EQ(j::to_compact(*update.default_executor_profile_id), R"({"executor":"CLAUDE_CODE"})");

    // The array form is read by position: profile first, then base branch. The variant is kept
    // alongside the agent.
    const auto start = j::from_text<r::StartTaskRequest>(R"([{"executor":"CODEX","variant":"HIGH"},"dev"])");
    EXPECT_EQ(start.executor_profile_id, (ExecutorProfileId{BaseCodingAgent::Codex, "HIGH"}));
    EXPECT_EQ(start.base_branch, "dev");

    // The key must be "executor" here, but the agent name is still normalized, so claude-code
    // matches ClaudeCode.
    const auto step =
        j::from_text<r::CreateStepRequest>(R"({"step_title":"s","executor_profile_id":{"executor":"claude-code"}})");
    ASSERT_TRUE(step.executor_profile_id.has_value());
    EXPECT_EQ(step.executor_profile_id->executor, BaseCodingAgent::ClaudeCode);
    EXPECT_EQ(j::to_compact(j::to_json(*step.executor_profile_id)), R"({"executor":"CLAUDE_CODE"})");
}

TEST(RecordsTask, AnswersAreWrittenWithEveryKey) {
    using namespace std::chrono;
    // 1500 ms after the epoch splits into 1 whole second and 500000000 nanoseconds; the second
    // part is only the remainder, not the total.
    r::ContextFileInfo info{"notes.md", "notes.md", 3, r::SystemTime{sys_time<nanoseconds>(1500ms)}};
    EXPECT_EQ(j::to_compact(j::to_json(info)),
              R"({"name":"notes.md","relative_path":"notes.md","size":3,)"
              R"("modified_at":{"secs_since_epoch":1,"nanos_since_epoch":500000000}})");

    // A time before the epoch has no form in this output, so writing the record throws instead of
    // giving a negative second count.
    info.modified_at = r::SystemTime{sys_time<nanoseconds>(-1s)};
    EXPECT_THROW((void)j::to_json(info), r::SerializeError);

    const auto id = *orvanta::utils::Uuid::parse(kId);
    // The missing chat title is written as null, so the key is present in the answer either way.
    EXPECT_EQ(j::to_compact(j::to_json(r::StartTaskResponse{id, id, true, std::nullopt})),
              R"({"task_id":")" + std::string(kId) + R"(","chat_id":")" + std::string(kId) +
                  R"(","is_step_execution":true,"chat_title":null})");
}

TEST(RecordsTask, FileTimesComeFromRealFiles) {
    orvanta::testing::TestEnv env;
    env.apply();
    const auto file = env.tmp() / "context.md";
    // The file has to exist before its modification time can be set.
    orvanta::testing::write_file(file, "abc");
    using namespace std::chrono;
    const auto when = sys_seconds(seconds(1'700'000'000)) + milliseconds(250);
    // The filesystem library uses its own clock, whose epoch may differ from the system clock's,
    // so the time is converted before it is stored.
    std::filesystem::last_write_time(file, file_clock::from_sys(when));
    // The time is read back from disk instead of reusing the value set above, so the conversion
    // from file time is tested too. The 250 ms must come back as 250000000 nanoseconds, which
    // needs a temporary directory on a filesystem that keeps fractions of a second.
    const auto written = j::to_json(r::SystemTime::from_file_time(std::filesystem::last_write_time(file)));
    EXPECT_EQ(j::to_compact(written), R"({"secs_since_epoch":1700000000,"nanos_since_epoch":250000000})");
}

}  // namespace
