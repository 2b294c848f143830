/*
 * Checks the JSON form of chats and follow-up drafts in both directions. Two builders supply valid
 * records, and the tests write them, alter a key in the resulting JSON and read it again.
 * Whole-text comparisons fix the order of the keys as well as their values, so adding or moving a
 * field in the writer means changing the expected strings here.
 */
#include <gtest/gtest.h>

#include <string>

#include "services/model_json/chat.hpp"
#include "utils/json/writer.hpp"

namespace {

namespace json = orvanta::utils::json;
namespace records = orvanta::services::records;
using orvanta::db::models::Chat;
using orvanta::db::models::ChatRole;
using orvanta::db::models::FollowUpDraft;
using orvanta::utils::DateTime;
using orvanta::utils::Uuid;

constexpr const char* kChatId = "2d8c8a7f-6e5f-4a4b-9c3d-9e0f1a2b3c4d";
constexpr const char* kTaskId = "3e9d9b8a-7f6a-4b5c-8d4e-0f1a2b3c4d5e";

// Fields that are not set here, such as branch and container_ref, are the ones expected as null in
// the written text. The hidden prompt is filled in so that a leak into the JSON would show.
Chat new_main_chat() {
    Chat c;
    c.id = *Uuid::parse(kChatId);
    c.task_id = *Uuid::parse(kTaskId);
    c.chat_role = ChatRole::Main;
    c.base_branch = "main";
    c.executor_profile_id = json::parse_strict(R"({"executor":"CLAUDE_CODE"})");
    c.created_at = *DateTime::parse_rfc3339("2025-03-04T05:06:07.123456Z");
    c.updated_at = c.created_at;
    c.initial_prompt = "Start";
    c.hidden_prompt = "secret rules";
    return c;
}

TEST(ChatRecord, WritesThirteenKeysAndNoHiddenPrompt) {
    const std::string expected = std::string(R"({"id":")") + kChatId + R"(","task_id":")" + kTaskId +
                                 R"(","main_chat_id":null,"chat_role":"main","container_ref":null,"branch":null,)"
                                 R"("base_branch":"main","executor_profile_id":{"executor":"CLAUDE_CODE"},)"
                                 R"("worktree_deleted":false,"setup_completed_at":null,)"
                                 R"("created_at":"2025-03-04T05:06:07.123456Z","updated_at":"2025-03-04T05:06:07.123456Z",)"
                                 R"("initial_prompt":"Start"})";
    const std::string text = json::to_compact(json::to_json(new_main_chat()));
    EXPECT_EQ(text, expected);

    auto input = json::parse_strict(text);
    // The reader must neither fail on this key nor take its value, so outside JSON cannot set the
    // hidden prompt.
    input["hidden_prompt"] = "injected";
    const Chat back = json::from_json<Chat>(input);
    EXPECT_EQ(back.hidden_prompt, std::nullopt);
    EXPECT_EQ(json::to_compact(json::to_json(back)), expected);
}

TEST(ChatRecord, ProfileIsCanonicalAndRoleExact) {
    auto input = json::to_json(new_main_chat());
    // The reader takes "profile" in place of "executor", turns gemini into GEMINI and drops the
    // null variant, so the stored form is shorter than the input.
    input["executor_profile_id"] = json::parse_strict(R"({"profile":"gemini","variant":null})");
    const Chat c = json::from_json<Chat>(input);
    EXPECT_EQ(json::to_compact(c.executor_profile_id), R"({"executor":"GEMINI"})");
    EXPECT_EQ(records::executor_profile_id(c).executor, orvanta::executors::BaseCodingAgent::Gemini);

    // The profile put in above is still valid, so the role is the one cause of the error.
    input["chat_role"] = "critic";
    try {
        json::from_json<Chat>(input);
        FAIL();
    } catch (const json::DecodeError& e) {
        EXPECT_EQ(e.message(), "unknown variant `critic`, expected `main` or `reviewer`");
    }
    // The role is made valid again so that the next two failures come from the profile: first a
    // null value, then a missing key.
    input["chat_role"] = "reviewer";
    input["executor_profile_id"] = nullptr;
    EXPECT_THROW(json::from_json<Chat>(input), json::DecodeError);
    input.erase("executor_profile_id");
    try {
        json::from_json<Chat>(input);
        FAIL();
    } catch (const json::DecodeError& e) {
        EXPECT_EQ(e.message(), "missing field `executor_profile_id`");
    }
}

// Image ids and variant stay unset, and the two flags keep their defaults, which the test expects
// to be false.
FollowUpDraft sample_draft() {
    FollowUpDraft d;
    d.id = *Uuid::parse("4fa0ac9b-8a7b-4c6d-9e5f-1a2b3c4d5e6f");
    d.chat_id = *Uuid::parse(kChatId);
    d.prompt = "and the tests";
    d.created_at = *DateTime::parse_rfc3339("2025-03-04T05:06:07Z");
    d.updated_at = d.created_at;
    d.version = 3;
    return d;
}

TEST(FollowUpDraftRecord, LeavesImagesOutWhenNone) {
    FollowUpDraft d = sample_draft();
    const auto without = json::to_json(d);
    // Nine keys without image_ids, whereas an unset variant is still written as null.
    EXPECT_EQ(without.size(), 9u);
    EXPECT_EQ(json::to_compact(without),
              std::string(R"({"id":"4fa0ac9b-8a7b-4c6d-9e5f-1a2b3c4d5e6f","chat_id":")") + kChatId +
                  R"(","prompt":"and the tests","queued":false,"sending":false,"variant":null,)"
                  R"("created_at":"2025-03-04T05:06:07Z","updated_at":"2025-03-04T05:06:07Z","version":3})");
    // An empty list differs from no list: it is written as [], while an unset one leaves the key
    // out and reads back as unset.
    d.image_ids = std::vector<Uuid>{};
    EXPECT_EQ(json::to_json(d)["image_ids"], json::Json::array());
    EXPECT_EQ(json::from_json<FollowUpDraft>(without).image_ids, std::nullopt);

    // Works on a copy, so the later numeric case still starts from complete JSON and fails for its
    // own reason.
    auto no_version = without;
    no_version.erase("version");
    try {
        json::from_json<FollowUpDraft>(no_version);
        FAIL();
    } catch (const json::DecodeError& e) {
        EXPECT_EQ(e.message(), "missing field `version`");
    }
    auto numeric = without;
    // A number is not accepted in place of a boolean, even 1.
    numeric["queued"] = 1;
    EXPECT_THROW(json::from_json<FollowUpDraft>(numeric), json::DecodeError);
}

}  // namespace
