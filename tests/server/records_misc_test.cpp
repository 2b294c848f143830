/*
 * Checks how terminal frames and JSON request bodies decode into records, and how records are
 * written back as JSON. Refusals pass through helpers that turn a DecodeError into text, with an
 * empty string standing for success, so a table of inputs and expected texts can be walked in a
 * loop. Accepted input is decoded directly and its values compared. Output is compared as compact
 * text, which pins key order as well as content. The tests share only a constant and these
 * helpers, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "server/records/misc_records.hpp"
#include "utils/json/rejection.hpp"
#include "utils/json/writer.hpp"

namespace {

namespace j = orvanta::utils::json;
namespace r = orvanta::server::records;

// A well-formed UUID, so that a refusal in the approval cases can only come from the status value.
constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Decodes the body as T and drops the value. Success gives ""; a refusal gives the status, a space
// and the text, as in "422 Failed to ...". Only DecodeError is caught, so another exception type
// escapes and fails the test. Each instantiation has the same signature, which lets its address
// sit in a case table.
template <class T>
std::string rejection(std::string_view body) {
    try {
        (void)j::from_text<T>(body);
        return {};
    } catch (const j::DecodeError& e) {
        return std::to_string(j::json_rejection_status(e)) + " " + j::json_rejection_text(e);
    }
}

// Returns the bare what() text without a status or prefix, so the expected texts for frames begin
// at the reason itself.
std::string terminal_error(std::string_view frame) {
    try {
        (void)r::parse_terminal_client_message(frame);
        return {};
    } catch (const j::DecodeError& e) {
        return e.what();
    }
}

std::string compact(const auto& record) {
    return j::to_compact(j::to_json(record));
}

TEST(RecordsMisc, TerminalMessagesReadInEitherForm) {
    using Msg = r::TerminalClientMessage;
    // The tag comes after the payload here, so decoding must not depend on "type" being the first
    // key. The raw string holds a backslash and an n, which JSON decoding turns into one newline.
    EXPECT_EQ(r::parse_terminal_client_message(R"({"data":"ls\n","type":"input"})"), (Msg{Msg::Input{"ls\n"}}));
    // Whitespace around the frame and the unknown key "x" are both tolerated.
    EXPECT_EQ(r::parse_terminal_client_message(R"( {"type":"resize","rows":24,"cols":80,"x":1} )"),
              (Msg{Msg::Resize{24, 80}}));
    // In the array form the tag comes first and the fields follow in declared order, so 40 is rows
    // and 120 is cols.
    EXPECT_EQ(r::parse_terminal_client_message(R"(["resize",40,120])"), (Msg{Msg::Resize{40, 120}}));
    EXPECT_EQ(r::parse_terminal_client_message(R"(["input","x"])"), (Msg{Msg::Input{"x"}}));

    struct Refusal {
        const char* frame;
        const char* expected;  ///< the beginning of the text
    };
    // 70000 and -1 both fall outside u16, which ends at 65535. The two array length errors count
    // differently: ["resize",40] reports 1, the elements after the tag, while ["resize",40,120,1]
    // reports 4, the tag included. Column 29 is the 1-based position of the stray x: the object
    // ends at column 27 and a space follows.
    const Refusal refusals[] = {
        {R"({"type":"resize","rows":24,"cols":70000})", "invalid value: integer `70000`, expected u16"},
        {R"({"type":"resize","rows":24,"cols":-1})", "invalid value: integer `-1`, expected u16"},
        {R"({"type":"Input","data":"x"})", "unknown variant `Input`, expected `input` or `resize`"},
        {R"({"data":"x"})", "missing field `type`"},
        {"[]", "missing field `type`"},
        {R"({"type":"resize","rows":24})", "missing field `cols`"},
        {R"({"type":"input","data":5})", "invalid type: integer `5`, expected a string"},
        {R"({"type":"input","data":"a","data":"b"})", "duplicate field `data`"},
        {R"({"type":"input","data":"a"} x)", "trailing characters at line 1 column 29"},
        {R"(["resize",40])", "invalid length 1, expected struct variant TerminalClientMessage::Resize with 2 elements"},
        {R"(["resize",40,120,1])", "invalid length 4, expected 3 elements in sequence"},
    };
    for (const auto& c : refusals) {
        const std::string got = terminal_error(c.frame);
        EXPECT_TRUE(got.starts_with(c.expected)) << c.frame << "\n  got: " << got;
    }
}

TEST(RecordsMisc, RequestBodiesFitOrAreRefused) {
    const std::string data = "422 Failed to deserialize the JSON body into the target type: ";
    // Left open after "status": so that each case appends its own value and the closing brace.
    const std::string approval = R"({"execution_process_id":")" + std::string(kId) + R"(","status":)";
    struct Case {
        const char* name;
        std::string (*decode)(std::string_view);
        std::string body;
        std::string expected;
    };
    // Errors inside a field carry its key path, so a bad tag within the status object is reported
    // under status.status. A missing key is reported without a path, since it belongs to the
    // top-level record. An empty expected text marks a body that must be accepted.
    const Case cases[] = {
        {"approval status as a bare string", &rejection<r::ApprovalResponse>, approval + R"("approved"})",
         data + "status: invalid type: string \"approved\""},
        {"approval status unknown", &rejection<r::ApprovalResponse>, approval + R"({"status":"maybe"}})",
         data + "status.status: unknown variant `maybe`, expected one of `pending`, `approved`, `denied`, `timed_out`"},
        {"terminal needs a task", &rejection<r::CreateTerminalRequest>, "{}", data + "missing field `task_id`"},
        {"feedback category with capitals", &rejection<r::FeedbackSubmission>,
         R"({"category":"Bug_Report","text":"t","submitted_at":"2024-01-01T00:00:00Z"})",
         data + "category: unknown variant `Bug_Report`, expected one of `bug_report`, `user_experience`, "
                "`feature_request`, `performance_issue`, `documentation`, `general_feedback`"},
        {"feedback category with a hyphen", &rejection<r::FeedbackSubmission>,
         R"({"category":"bug-report","text":"t","submitted_at":"2024-01-01T00:00:00Z"})",
         data + "category: unknown variant `bug-report`"},
        {"feedback without time", &rejection<r::FeedbackSubmission>, R"({"category":"bug_report","text":"t"})",
         data + "missing field `submitted_at`"},
        {"feedback time not RFC 3339", &rejection<r::FeedbackSubmission>,
         R"({"category":"bug_report","text":"t","submitted_at":"yesterday"})", data + "submitted_at: "},
        {"feedback array needs five", &rejection<r::FeedbackSubmission>, R"(["bug_report",null,null,"t"])",
         data + "invalid length 4, expected struct FeedbackSubmission with 5 elements"},
        {"servers not an object", &rejection<r::UpdateMcpServersBody>, R"({"servers":[]})",
         data + "servers: invalid type: sequence, expected a map"},
        {"no servers at all", &rejection<r::UpdateMcpServersBody>, R"({"servers":{}})", ""},
    };
    for (const auto& c : cases) {
        const std::string got = c.decode(c.body);
        // Every string starts with "", so a prefix check would let any refusal pass for an
        // accepted case. Exact equality is needed here.
        if (c.expected.empty()) {
            EXPECT_EQ(got, "") << c.name;
        } else {
            EXPECT_TRUE(got.starts_with(c.expected)) << c.name << "\n  got: " << got;
        }
    }
}

TEST(RecordsMisc, ApprovalAndFeedbackValues) {
    const std::string head = R"({"execution_process_id":")" + std::string(kId) + R"(","status":)";
    // A denial without a reason equals denied(), and the missing reason is still written, as null.
    const auto denied = j::from_text<r::ApprovalResponse>(head + R"({"status":"denied"}})");
    EXPECT_EQ(denied.status, r::ApprovalStatus::denied());
    EXPECT_EQ(compact(denied.status), R"({"status":"denied","reason":null})");
    // A reason sent with an approval is dropped: the value equals approved() and the key does not
    // appear in the output.
    const auto approved = j::from_text<r::ApprovalResponse>(head + R"({"status":"approved","reason":"ignored"}})");
    EXPECT_EQ(approved.status, r::ApprovalStatus::approved());
    EXPECT_EQ(compact(approved.status), R"({"status":"approved"})");

    // Null and absent optional keys must decode alike. The times are spelled differently but name
    // one instant: 02:00 at offset +02:00 is 00:00 UTC.
    const auto with_nulls = j::from_text<r::FeedbackSubmission>(
        R"({"category":"bug_report","name":null,"email":null,"text":"It broke.","submitted_at":"2024-01-01T02:00:00+02:00"})");
    const auto without = j::from_text<r::FeedbackSubmission>(
        R"({"category":"bug_report","text":"It broke.","submitted_at":"2024-01-01T00:00:00Z"})");
    EXPECT_EQ(with_nulls.name, without.name);
    EXPECT_EQ(with_nulls.email, without.email);
    EXPECT_EQ(with_nulls.submitted_at, without.submitted_at);
    EXPECT_EQ(with_nulls.category, r::FeedbackCategory::BugReport);

    // A default-constructed response already holds the success flag and the message.
    EXPECT_EQ(compact(r::FeedbackResponse{}), R"({"success":true,"message":"Thank you for your feedback!"})");
    EXPECT_TRUE(j::from_text<r::UpdateMcpServersBody>(R"({"servers":{}})").servers.empty());
}

TEST(RecordsMisc, AnswersInKeyOrder) {
    EXPECT_EQ(compact(r::WorkflowSummary{"default-feature", "Feature", false, std::nullopt}),
              R"({"id":"default-feature","name":"Feature","is_custom":false,"project_id":null})");
    EXPECT_EQ(compact(r::WorkflowDetail{"w", "W", {{"Plan", "Write the plan."}}}),
              R"({"id":"w","name":"W","steps":[{"name":"Plan","instructions":"Write the plan."}]})");
    EXPECT_EQ(compact(r::WorkflowSyncResult{}), R"({"added":0,"updated":0,"removed":0})");

    // is_toml_config is left at its default and must still be written, as false. The member
    // template_ appears under the key "template", which C++ reserves as a keyword.
    orvanta::executors::McpConfig mcp;
    mcp.servers["files"] = j::Json::object();
    mcp.servers_path = {"mcpServers"};
    mcp.template_ = j::Json::object();
    mcp.preconfigured = j::Json::object();
    EXPECT_EQ(compact(mcp),
              R"({"servers":{"files":{}},"servers_path":["mcpServers"],"template":{},"preconfigured":{},)"
              R"("is_toml_config":false})");
}

}  // namespace
