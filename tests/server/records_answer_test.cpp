/*
 * Checks the JSON text that answer records are written as, mostly by building a record in memory
 * and comparing its compact text with a literal, so key order, nulls and number forms count as
 * much as values. The process tests share one path: a chained action with hidden prompt parts is
 * turned into a tree, stored in a process, and then converted to the response form that shows the
 * visible prompts alone. The same response text is then the yardstick for the rewritten stream
 * patches.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "server/records/answer_records.hpp"
#include "utils/json/writer.hpp"
#include "utils/prompt.hpp"
#include "utils/response.hpp"

namespace {

namespace j = orvanta::utils::json;
namespace r = orvanta::server::records;
namespace ex = orvanta::executors;
using orvanta::utils::DateTime;
using orvanta::utils::Uuid;

// The envelope is written around its data without copying it; the bytes stay
// those of the envelope written as one tree.
TEST(Envelope, TextIsTheCompactFormOfTheWholeEnvelope) {
    using orvanta::utils::response::ApiResponse;
    using Json = nlohmann::ordered_json;
    // Each case strains the writer differently: nested data with a non-ASCII letter and a control
    // character, null data, a message with quotes and a byte that is not valid UTF-8, and error
    // data without a message.
    const ApiResponse cases[] = {
        ApiResponse::ok(Json::parse(R"([{"id":1,"name":"x \u00e9","n":null},{"a":[1.5,true,"\u0001"]}])")),
        ApiResponse::ok(nullptr),
        ApiResponse::error("bad \"quote\" and \xff byte"),
        ApiResponse::error_with_data(Json::parse(R"({"type":"NOT_FOUND"})")),
    };
    for (const auto& c : cases) {
        // The -1 asks for no line breaks or indentation and false leaves non-ASCII letters
        // unescaped. The replace handler matters for the \xff case: the default strict handler
        // would throw there instead of writing a replacement character.
        EXPECT_EQ(c.to_text(), c.to_json().dump(-1, ' ', false, Json::error_handler_t::replace));
    }
}

constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr std::string_view kChat = "0b5c4c73-4d2f-4a0e-8f59-1c2d3e4f5a6b";

std::string compact(const auto& record) {
    return j::to_compact(j::to_json(record));
}

// The phrase given here is the one the process test searches for, so both must change together or
// the search proves nothing.
std::string hidden(std::string_view visible) {
    return orvanta::utils::prompt::build_full_prompt(visible, {std::string("secret project rules")});
}

// The empty variant adds no key: the expected texts show the profile as {"executor":"CLAUDE_CODE"}
// alone.
ex::ExecutorProfileId claude() {
    return {ex::BaseCodingAgent::ClaudeCode, std::nullopt};
}

/// An initial request with a hidden part, followed by a follow-up with one.
ex::ExecutorAction chained_action() {
    // The follow-up is built first because the outer action takes ownership of it through the
    // moved pointer. It has no successor itself, which is why the expected text ends the chain
    // with "next_action":null.
    auto follow = std::make_unique<ex::ExecutorAction>(
        ex::ExecutorActionType(ex::CodingAgentFollowUpRequest{hidden("and then this"), "session-1", claude()}));
    return ex::ExecutorAction(ex::ExecutorActionType(ex::CodingAgentInitialRequest{hidden("do this"), claude()}),
                              std::move(follow));
}

// Takes the action as a JSON tree, not as an ExecutorAction, so that a test can also store one
// that cannot be decoded. The head commits stay unset and are written as null.
r::ExecutionProcess process(j::Json action) {
    r::ExecutionProcess p;
    p.id = *Uuid::parse(kId);
    p.chat_id = *Uuid::parse(kChat);
    p.chat_role = r::ChatRole::Reviewer;
    p.run_reason = r::ExecutionProcessRunReason::CodingAgent;
    p.executor_action = std::move(action);
    p.status = r::ExecutionProcessStatus::Completed;
    p.exit_code = 0;
    p.started_at = *DateTime::parse_rfc3339("2024-01-01T00:00:00Z");
    // The fraction shows how times are written: .25 comes out as .250Z, while the whole second in
    // started_at gets no fraction at all.
    p.completed_at = *DateTime::parse_rfc3339("2024-01-01T00:01:00.25Z");
    p.created_at = p.started_at;
    p.updated_at = *p.completed_at;
    return p;
}

TEST(RecordsAnswer, ProcessesShowOnlyVisiblePrompts) {
    const auto stored = process(j::to_json(chained_action()));
    const auto response = r::ExecutionProcessResponse::from(stored);
    const std::string text = compact(response);
    // Searching the whole text covers the first request and the chained follow-up at once.
    EXPECT_EQ(text.find("secret project rules"), std::string::npos) << text;
    // An assertion that stops the test, since the next lines dereference the optional; the same
    // holds for the next_action pointer below.
    ASSERT_TRUE(response.executor_action.has_value());
    const auto& first = std::get<ex::CodingAgentInitialRequest>(response.executor_action->typ);
    EXPECT_EQ(first.prompt, "do this");
    ASSERT_TRUE(response.executor_action->next_action);
    EXPECT_EQ(std::get<ex::CodingAgentFollowUpRequest>(response.executor_action->next_action->typ).prompt,
              "and then this");
    // The stored process keeps its whole prompt.
    EXPECT_NE(j::to_compact(stored.executor_action).find("secret project rules"), std::string::npos);

    // In the expected text the "type" tag comes before the fields of its request, and unset values
    // stay as null keys.
    EXPECT_EQ(text, R"({"id":")" + std::string(kId) + R"(","chat_id":")" + std::string(kChat) +
                        R"(","chat_role":"reviewer","run_reason":"codingagent","executor_action":{"typ":{"type":)"
                        R"("CodingAgentInitialRequest","prompt":"do this","executor_profile_id":{"executor":)"
                        R"("CLAUDE_CODE"}},"next_action":{"typ":{"type":"CodingAgentFollowUpRequest","prompt":)"
                        R"("and then this","session_id":"session-1","executor_profile_id":{"executor":"CLAUDE_CODE"}},)"
                        R"("next_action":null}},"before_head_commit":null,"after_head_commit":null,"status":"completed",)"
                        R"("exit_code":0,"dropped":false,"started_at":"2024-01-01T00:00:00Z",)"
                        R"("completed_at":"2024-01-01T00:01:00.250Z","created_at":"2024-01-01T00:00:00Z",)"
                        R"("updated_at":"2024-01-01T00:01:00.250Z"})");
}

TEST(RecordsAnswer, UnreadableActionsAreHidden) {
    // The nested braces build {"typ":{"type":"Nope"}}, a well-formed object whose tag matches no
    // action. The conversion does not throw; it leaves the action empty and keeps the rest of the
    // process.
    const auto response = r::ExecutionProcessResponse::from(process(j::Json{{"typ", {{"type", "Nope"}}}}));
    EXPECT_FALSE(response.executor_action.has_value());
    const auto written = j::to_json(response);
    EXPECT_TRUE(written.at("executor_action").is_null());
    // The hidden action still counts as a key with a null value, so the object has the same
    // fourteen keys as in the full text above.
    EXPECT_EQ(written.size(), 14u);
    EXPECT_EQ(written.at("exit_code"), 0);
}

TEST(RecordsAnswer, StreamPatchesCarryTheResponseForm) {
    // This is the stored form, hidden parts included, as the patches carry it before they are
    // rewritten.
    const auto value = j::to_json(process(j::to_json(chained_action())));
    j::Json ops = j::Json::array();
    ops.push_back({{"op", "add"}, {"path", "/execution_processes/" + std::string(kId)}, {"value", value}});
    // Here the value is a map from id to process, so the rewrite has to go one level deeper than
    // for the single process above.
    ops.push_back({{"op", "replace"}, {"path", "/execution_processes"}, {"value", {{std::string(kId), value}}}});
    // The last three operations must pass unchanged: a remove has no value, the next has a path
    // outside the processes, and the last has a value that is not a process.
    ops.push_back({{"op", "remove"}, {"path", "/execution_processes/" + std::string(kId)}});
    ops.push_back({{"op", "add"}, {"path", "/tasks/" + std::string(kId)}, {"value", value}});
    ops.push_back({{"op", "replace"}, {"path", "/execution_processes/x"}, {"value", "not a process"}});

    const auto out = r::rewrite_execution_process_patch(ops);
    ASSERT_EQ(out.size(), ops.size());
    // Built by the same conversion as a plain answer, so a patch and an answer must agree byte for
    // byte.
    const std::string sanitized = compact(r::ExecutionProcessResponse::from(process(j::to_json(chained_action()))));
    EXPECT_EQ(j::to_compact(out[0].at("value")), sanitized);
    EXPECT_EQ(j::to_compact(out[1].at("value").at(std::string(kId))), sanitized);
    EXPECT_EQ(out[2], ops[2]);
    EXPECT_EQ(out[3], ops[3]);
    EXPECT_EQ(out[4], ops[4]);
    EXPECT_EQ(out[0].at("op"), "add");
}

TEST(RecordsAnswer, ImagesDraftsAndResults) {
    orvanta::db::models::Image image;
    image.id = *Uuid::parse(kId);
    image.file_path = "ab/cd.png";
    image.original_name = "shot.png";
    image.size_bytes = 12;
    image.hash = "h";
    image.created_at = *DateTime::parse_rfc3339("2024-01-01T00:00:00Z");
    image.updated_at = image.created_at;
    // The stored path ab/cd.png is answered with the image directory in front, and the unset mime
    // type is written as null.
    EXPECT_EQ(compact(r::ImageResponse::from_image(image)),
              R"({"id":")" + std::string(kId) +
                  R"(","file_path":".orvanta-images/ab/cd.png","original_name":"shot.png","mime_type":null,)"
                  R"("size_bytes":12,"hash":"h","created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z"})");

    orvanta::db::models::FollowUpDraft draft;
    draft.chat_id = *Uuid::parse(kChat);
    draft.prompt = "next";
    draft.queued = true;
    // Set to true to show that it stays out of the answer: the expected text has "queued" but no
    // "sending".
    draft.sending = true;
    draft.version = 4;
    EXPECT_EQ(compact(r::FollowUpDraftResponse::from(draft)),
              R"({"chat_id":")" + std::string(kChat) +
                  R"(","prompt":"next","queued":true,"variant":null,"image_ids":null,"version":4})");

    // Members are filled by position, so the two flags get different values; a swap would show in
    // the text. The missing execution id is written as null.
    EXPECT_EQ(compact(r::ReplaceProcessResult{2, true, false, "abc", std::nullopt}),
              R"({"deleted_count":2,"git_reset_needed":true,"git_reset_applied":false,"target_before_oid":"abc",)"
              R"("new_execution_id":null})");

    r::CreateSubchatResponse sub;
    sub.chat.id = *Uuid::parse(kChat);
    // The chat holds its profile as a JSON tree, hence the conversion before assigning.
    sub.chat.executor_profile_id = j::to_json(claude());
    sub.chat.hidden_prompt = "never shown";
    sub.execution_process = r::ExecutionProcessResponse::from(process(j::to_json(chained_action())));
    const auto written = j::to_json(sub);
    // The size and the first key together fix the order: "chat", then "execution_process".
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written.begin().key(), "chat");
    EXPECT_EQ(j::to_compact(written).find("never shown"), std::string::npos);
    EXPECT_EQ(written.at("execution_process").at("chat_role"), "reviewer");
}

}  // namespace
