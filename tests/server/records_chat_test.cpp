/*
 * Checks how chat, draft, commit and editor request bodies are decoded from text. The first test
 * runs a table of bodies through one helper and compares the refusal, or an empty string for an
 * accepted body. The second looks inside accepted requests and checks what an absent key, a null
 * and a given value each lead to, partly through methods that apply a default and partly through
 * the optionals themselves.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "server/records/chat_records.hpp"
#include "utils/json/rejection.hpp"

namespace {

namespace j = orvanta::utils::json;
namespace r = orvanta::server::records;
using orvanta::executors::BaseCodingAgent;

constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Turns the result of decoding into text: empty when the body fits T, otherwise the status and the
// message. The decoded value is dropped, so what it contains is checked in the second test.
template <class T>
std::string rejection(std::string_view body) {
    try {
        (void)j::from_text<T>(body);
        return {};
    } catch (const j::DecodeError& e) {
        return std::to_string(j::json_rejection_status(e)) + " " + j::json_rejection_text(e);
    }
}

struct Case {
    const char* name;
    // One pointer type for every record, since the type to decode is fixed in the instance of
    // rejection and not in its signature.
    std::string (*decode)(std::string_view);
    std::string body;
    // An empty text means the body must be accepted.
    std::string expected;
};

TEST(RecordsChat, RequestBodiesFitOrAreRefused) {
    // Starts every refusal in the table except the one for an empty body, which is not valid JSON
    // and gets status 400 instead of 422.
    const std::string data = "422 Failed to deserialize the JSON body into the target type: ";
    const std::string id(kId);
    const std::string profile = R"({"executor":"CLAUDE_CODE"})";
    // Array bodies differ by record: CreateChatBody accepts three of its six elements, but
    // ReplaceProcessRequest refuses four of five and SetQueueRequest two of three, although both
    // allow those fields to be absent in an object. A repeated key is refused while an unknown one
    // is ignored. The draft version 9223372036854775808 is 2^63, one more than a signed 64-bit
    // integer can hold. For an optional editor body, null is accepted but an empty text is not.
    const Case cases[] = {
        {"chat array of three", &rejection<r::CreateChatBody>, "[\"" + id + "\"," + profile + ",\"main\"]", ""},
        {"chat array of two", &rejection<r::CreateChatBody>, "[\"" + id + "\"," + profile + "]",
         data + "invalid length 2, expected struct CreateChatBody with 6 elements"},
        {"chat without profile", &rejection<r::CreateChatBody>, R"({"task_id":")" + id + R"(","base_branch":"main"})",
         data + "missing field `executor_profile_id`"},
        {"replace array of four", &rejection<r::ReplaceProcessRequest>, "[\"" + id + "\",\"p\",null,null]",
         data + "invalid length 4, expected struct ReplaceProcessRequest with 5 elements"},
        {"queue array needs every element", &rejection<r::SetQueueRequest>, "[true,null]",
         data + "invalid length 2, expected struct SetQueueRequest with 3 elements"},
        {"key given twice", &rejection<r::CommitRequest>, R"({"message":"m","files":[],"message":"m"})",
         data + "duplicate field `message`"},
        {"unknown keys ignored", &rejection<r::CommitRequest>, R"({"message":"m","files":["a"],"extra":{"x":[1]}})", ""},
        {"files missing", &rejection<r::CommitRequest>, R"({"message":"m"})", data + "missing field `files`"},
        {"file of the wrong type", &rejection<r::CommitRequest>, R"({"message":"m","files":["a",2]})",
         data + "files[1]: invalid type: integer `2`, expected a string"},
        {"draft version out of range", &rejection<r::UpdateFollowUpDraftRequest>, R"({"version":9223372036854775808})",
         data + "version: invalid value"},
        {"follow-up agent in lower case", &rejection<r::CreateFollowUpChat>, R"({"prompt":"p","executor":"codex"})",
         data + "executor: unknown variant `codex`, expected one of `CLAUDE_CODE`, `AMP`, `GEMINI`, `CODEX`, "
                "`OPENCODE`, `CURSOR`, `QWEN_CODE`, `COPILOT`, `KIV_CLI`"},
        {"follow-up without prompt", &rejection<r::CreateFollowUpChat>, R"({"variant":"PLAN"})",
         data + "missing field `prompt`"},
        {"older role name", &rejection<r::CreateSubchatRequest>, R"({"chat_role":"critic","prompt":"p"})",
         data + "chat_role: unknown variant `critic`, expected `main` or `reviewer`"},
        {"pull request without title", &rejection<r::CreateGitHubPrRequest>, R"({"body":"b"})",
         data + "missing field `title`"},
        {"rollback as an array", &rejection<r::RollbackCommitRequest>, R"(["a","b"])", ""},
        {"rebase of nothing", &rejection<r::RebaseChatRequest>, "{}", ""},
        {"merge as an empty array", &rejection<r::MergeChatRequest>, "[]",
         data + "invalid length 0, expected struct MergeChatRequest with 1 element"},
        {"chat editor body empty", &rejection<std::optional<r::chats::OpenEditorRequest>>, "",
         "400 Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
        {"project editor body null", &rejection<std::optional<r::projects::OpenEditorRequest>>, "null", ""},
    };
    for (const auto& c : cases) {
        const std::string got = c.decode(c.body);
        // An empty expectation is a prefix of everything, so accepted bodies are compared for
        // equality instead.
        if (c.expected.empty()) {
            EXPECT_EQ(got, "") << c.name;
        } else {
            EXPECT_TRUE(got.starts_with(c.expected)) << c.name << "\n  got: " << got;
        }
    }
}

TEST(RecordsChat, AbsentAndNullTakeTheRouteDefaults) {
    // The object is left open on purpose: each check below closes it with a brace or adds one more
    // key first. The profile is given under the key "profile" here, which must be read just like
    // "executor".
    const std::string head = R"({"task_id":")" + std::string(kId) + R"(","executor_profile_id":{"profile":"AMP"},"base_branch":"main")";
    const auto plain = j::from_text<r::CreateChatBody>(head + "}");
    // A chat starts at once unless the body says false; absent and null both count as yes.
    EXPECT_TRUE(plain.starts_at_once());
    // No default is applied here, so an absent key stays distinguishable from an explicit false,
    // which is checked below.
    EXPECT_FALSE(plain.reuse_parent_worktree.has_value());
    EXPECT_EQ(plain.executor_profile_id.executor, BaseCodingAgent::Amp);
    EXPECT_TRUE(j::from_text<r::CreateChatBody>(head + R"(,"auto_start":null})").starts_at_once());
    EXPECT_FALSE(j::from_text<r::CreateChatBody>(head + R"(,"auto_start":false})").starts_at_once());
    // An empty optional is not equal to false, so this also proves that the value was kept.
    EXPECT_EQ(j::from_text<r::CreateChatBody>(head + R"(,"reuse_parent_worktree":false})").reuse_parent_worktree, false);

    const std::string replace = R"({"process_id":")" + std::string(kId) + R"(","prompt":"again")";
    // The first tail leaves both flags out and the second sets them to null. Both must give the
    // same defaults, which point in opposite directions: no forcing, but a git reset.
    for (const std::string tail : {"}", R"(,"force_when_dirty":null,"perform_git_reset":null})"}) {
        const auto req = j::from_text<r::ReplaceProcessRequest>(replace + tail);
        EXPECT_FALSE(req.forces_when_dirty());
        EXPECT_TRUE(req.performs_git_reset());
    }

    const auto queue = j::from_text<r::SetQueueRequest>(R"({"queued":true})");
    // With only "queued" given, neither expectation is set.
    EXPECT_FALSE(queue.expected_queued || queue.expected_version);

    // "variant" has three states on the wire: absent keeps, null clears, text sets.
    const auto keep = j::from_text<r::UpdateFollowUpDraftRequest>("{}");
    EXPECT_FALSE(keep.variant.has_value());
    // The empty body must also yield an empty set of changes, so nothing in the draft would be
    // overwritten.
    EXPECT_FALSE(keep.changes().prompt || keep.changes().variant || keep.changes().image_ids);
    const auto clear = j::from_text<r::UpdateFollowUpDraftRequest>(R"({"variant":null,"image_ids":null})");
    // The variant is an optional inside an optional. The outer one says that the key was present,
    // the inner one whether it had a text. The outer one must be checked before the next line
    // looks through it.
    ASSERT_TRUE(clear.variant.has_value());
    EXPECT_FALSE(clear.variant->has_value());
    // Image ids have no such third state: null is read the same as an absent key.
    EXPECT_FALSE(clear.image_ids.has_value());
    // The array form gives prompt, variant, image ids and version in that order.
    const auto set = j::from_text<r::UpdateFollowUpDraftRequest>(R"(["p","PLAN",[],3])");
    EXPECT_EQ(set.variant, std::optional<std::string>("PLAN"));
    // An empty list is a value of its own and must not be read as absent, which would keep the old
    // images apart from clearing them.
    ASSERT_TRUE(set.image_ids.has_value());
    EXPECT_TRUE(set.image_ids->empty());
    EXPECT_EQ(set.version, 3);

    // The number under "executor_profile_id" would be no valid profile, yet the body is accepted
    // because this request ignores that key. The executor is kept as text, although the table
    // above shows that its spelling is checked.
    const auto follow = j::from_text<r::CreateFollowUpChat>(R"({"prompt":"p","executor":"CODEX","executor_profile_id":1})");
    EXPECT_EQ(follow.executor, "CODEX");
    EXPECT_FALSE(j::from_text<r::CreateFollowUpChat>(R"({"prompt":"p","executor":null})").executor.has_value());

    // The rollback id is text compared by the route, so its spelling survives.
    const std::string upper = "67E55044-10B1-426F-9247-BB680E5FE0C8";
    EXPECT_EQ(j::from_text<r::RollbackCommitRequest>(R"({"attempt_id":")" + upper + R"(","sha":"s"})").attempt_id,
              upper);

    // A null body decodes to an empty optional, whereas an object gives a request whose own fields
    // may still be empty.
    EXPECT_FALSE(j::from_text<std::optional<r::chats::OpenEditorRequest>>("null").has_value());
    const auto editor = j::from_text<std::optional<r::chats::OpenEditorRequest>>(R"({"file_path":"src/a.rs"})");
    ASSERT_TRUE(editor.has_value());
    EXPECT_EQ(editor->file_path, "src/a.rs");
    EXPECT_FALSE(editor->editor_type.has_value());
}

}  // namespace
