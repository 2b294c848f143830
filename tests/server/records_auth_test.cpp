/*
 * Checks the sign-in and repository records in both directions: request bodies are decoded from
 * text and either accepted or refused with a status and message, and answers are compared with
 * their compact JSON. The decoding table runs every body through one helper that turns a refusal
 * into text, with an empty string standing for acceptance. The last test reads settings and model
 * lists and writes them again, which shows which keys are normalized or dropped on the way.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "server/records/auth_records.hpp"
#include "utils/json/rejection.hpp"
#include "utils/json/writer.hpp"
#include "utils/response.hpp"

namespace {

namespace j = orvanta::utils::json;
namespace r = orvanta::server::records;

// T appears only in the body, so callers name it explicitly. Each instance then has the same
// signature and fits the function pointer in Case. Exceptions other than DecodeError are not
// caught and fail the test.
template <class T>
std::string rejection(std::string_view body) {
    try {
        (void)j::from_text<T>(body);
        return {};
    } catch (const j::DecodeError& e) {
        // Gives the status, a space and the message, for example "422 Failed to deserialize ...".
        return std::to_string(j::json_rejection_status(e)) + " " + j::json_rejection_text(e);
    }
}

std::string compact(const auto& record) {
    return j::to_compact(j::to_json(record));
}

struct Case {
    const char* name;
    std::string (*decode)(std::string_view);
    std::string body;
    // Left empty when the body must be accepted; otherwise the beginning of the refusal.
    std::string expected;
};

TEST(RecordsAuth, RequestBodiesFitOrAreRefused) {
    // Shared start of the refusals for bodies that are valid JSON but do not fit the record.
    const std::string data = "422 Failed to deserialize the JSON body into the target type: ";
    // A record may also come as an array of its fields in order, as the two-string exchange shows.
    // Unknown keys are ignored. A wrong type is reported behind its path, as in "code: ", and a
    // missing field behind the path of the object lacking it, so "models[0]: " for a list entry
    // but nothing at the top level. In the first case the column is 22 because the closing brace
    // is the 22nd character of the body.
    const Case cases[] = {
        {"redirect missing", &rejection<r::OAuthInitiateRequest>, R"({"flow_type":"github"})",
         data + "missing field `redirect_uri` at line 1 column 22"},
        {"exchange as two strings", &rejection<r::OAuthExchangeRequest>, R"(["code","verifier"])", ""},
        {"exchange as one string", &rejection<r::OAuthExchangeRequest>, R"(["code"])",
         data + "invalid length 1, expected struct OAuthExchangeRequest with 2 elements"},
        {"extra state key", &rejection<r::OAuthExchangeRequest>, R"({"code":"c","code_verifier":"v","state":"s"})", ""},
        {"null code", &rejection<r::OAuthExchangeRequest>, R"({"code":null,"code_verifier":"v"})",
         data + "code: invalid type: null, expected a string"},
        {"number verifier", &rejection<r::OAuthExchangeRequest>, R"({"code":"c","code_verifier":7})",
         data + "code_verifier: invalid type: integer `7`, expected a string"},
        {"model list without multiplier", &rejection<r::KivCliModelsResponse>,
         R"({"models":[{"id":"a","name":"A","provider":"p"}]})", data + "models[0]: missing field `multiplier`"},
        {"model list without models", &rejection<r::KivCliModelsResponse>, "{}", data + "missing field `models`"},
        {"email entry with other keys", &rejection<r::GitHubEmailEntry>,
         R"({"email":"a@example.invalid","primary":true,"verified":true,"visibility":null})", ""},
        {"email entry without primary", &rejection<r::GitHubEmailEntry>, R"({"email":"a@example.invalid"})",
         data + "missing field `primary`"},
    };
    for (const auto& c : cases) {
        const std::string got = c.decode(c.body);
        // Acceptance needs its own comparison: every string starts with an empty one, so the
        // prefix check below would pass for any refusal.
        if (c.expected.empty()) {
            EXPECT_EQ(got, "") << c.name;
        } else {
            // Only the beginning is compared, as most cases leave out the position that ends the
            // message.
            EXPECT_TRUE(got.starts_with(c.expected)) << c.name << "\n  got: " << got;
        }
    }
}

TEST(RecordsAuth, StatusesAreBareStringsInTheEnvelope) {
    using orvanta::utils::response::ApiResponse;
    // The status becomes the data itself, a plain string with no object around it, and the unused
    // envelope keys are still written as null.
    EXPECT_EQ(ApiResponse::ok(j::to_json(r::DevicePollStatus::AuthorizationPending)).to_text(),
              R"({"success":true,"data":"AUTHORIZATION_PENDING","error_data":null,"message":null})");
    EXPECT_EQ(j::to_json(r::DevicePollStatus::SlowDown), "SLOW_DOWN");
    EXPECT_EQ(j::to_json(r::DevicePollStatus::Success), "SUCCESS");
    EXPECT_EQ(j::to_json(r::TokenCheckStatus::Invalid), "INVALID");
}

TEST(RecordsAuth, AnswersInKeyOrder) {
    // Filled by position, with several neighbouring strings that would compile in any order; the
    // distinct values make a swap visible. The missing description is written as null.
    const r::RepositoryInfo repo{7, "demo", "ann/demo", "ann", std::nullopt, "https://example.invalid/ann/demo.git",
                                 "git@example.invalid:ann/demo.git", "main", true};
    EXPECT_EQ(compact(repo),
              R"({"id":7,"name":"demo","full_name":"ann/demo","owner":"ann","description":null,)"
              R"("clone_url":"https://example.invalid/ann/demo.git","ssh_url":"git@example.invalid:ann/demo.git",)"
              R"("default_branch":"main","private":true})");

    EXPECT_EQ(compact(r::DeviceFlowStartResponse{"ABCD-1234", "https://example.invalid/device", 900, 5}),
              R"({"user_code":"ABCD-1234","verification_uri":"https://example.invalid/device","expires_in":900,"interval":5})");
    EXPECT_EQ(compact(r::OAuthInitiateResponse{"u", "v"}), R"({"url":"u","code_verifier":"v"})");
    EXPECT_EQ(compact(r::OAuthTokenResponse{"a", "b"}), R"({"access_token":"a","refresh_token":"b"})");

    using K = r::GitHubServiceError::Kind;
    // A kind that carries a message is written as an object with one key, the kind's name, and the
    // message as its value.
    EXPECT_EQ(compact(r::GitHubServiceError{K::Branch, "no such branch"}), R"({"BRANCH":"no such branch"})");
    EXPECT_EQ(compact(r::GitHubServiceError{K::Repository, "x"}), R"({"REPOSITORY":"x"})");
    EXPECT_EQ(compact(r::GitHubServiceError{K::PullRequest, "x"}), R"({"PULL_REQUEST":"x"})");
    // These kinds carry no message, so they are written as a bare string and the empty text leaves
    // no trace.
    EXPECT_EQ(compact(r::GitHubServiceError{K::TokenInvalid, ""}), R"("TOKEN_INVALID")");
    EXPECT_EQ(compact(r::GitHubServiceError{K::InsufficientPermissions, ""}), R"("INSUFFICIENT_PERMISSIONS")");
    EXPECT_EQ(compact(r::GitHubServiceError{K::RepoNotFoundOrNoAccess, ""}), R"("REPO_NOT_FOUND_OR_NO_ACCESS")");
    // These two kinds have no written form and must throw. Both pairs have the same type although
    // the texts differ in length, because std::pair deduces a char pointer from a literal; that
    // also suits the C string comparison below.
    for (auto [kind, text] : {std::pair{K::Client, "the enum variant GitHubServiceError::Client cannot be serialized"},
                              std::pair{K::GitService,
                                        "the enum variant GitHubServiceError::GitService cannot be serialized"}}) {
        try {
            (void)j::to_json(r::GitHubServiceError{kind, "inner"});
            // Reached only if the conversion did not throw, which would otherwise let the test
            // pass unnoticed.
            ADD_FAILURE() << text;
        } catch (const r::SerializeError& e) {
            // The whole text is compared, so the inner message must not appear in it.
            EXPECT_STREQ(e.what(), text);
        }
    }
}

TEST(RecordsAuth, SettingsRecordsLeaveEmptyKeysOut) {
    // Unlike the repository answer above, an empty optional here drops its key: a null url is read
    // as empty and written as {}.
    EXPECT_EQ(compact(j::from_text<r::RemoteBackendConfig>(R"({"url":null})")), "{}");
    EXPECT_EQ(compact(j::from_text<r::RemoteBackendConfig>(R"({"url":"http://127.0.0.1:1"})")),
              R"({"url":"http://127.0.0.1:1"})");

    // The three entries cover the forms of "capabilities": absent, an empty list and null. The
    // first also has its keys out of order and an unknown one.
    const auto models = j::from_text<r::KivCliModelsResponse>(
        R"({"models":[{"multiplier":1,"provider":"p","name":"A","id":"a","extra":true},)"
        R"({"id":"b","name":"B","provider":"p","capabilities":[],"multiplier":0.5},)"
        R"({"id":"c","name":"C","provider":"p","capabilities":null,"multiplier":2.25}]})");
    // Keys return to the record's order and the unknown one is gone. Absent and null capabilities
    // are both left out, while the empty list is kept. The multiplier is a floating-point number,
    // so 1 comes back as 1.0.
    EXPECT_EQ(compact(models),
              R"({"models":[{"id":"a","name":"A","provider":"p","multiplier":1.0},)"
              R"({"id":"b","name":"B","provider":"p","capabilities":[],"multiplier":0.5},)"
              R"({"id":"c","name":"C","provider":"p","multiplier":2.25}]})");
}

}  // namespace
