// Feedback: the text checks, the message layout and the webhook post, against a
// loopback stand-in of the webhook.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "services/feedback/feedback_service.hpp"
#include "support/http_stub.hpp"

namespace orvanta::testing {
namespace {

namespace fb = services::feedback;

// Drives one coroutine to its end on an io_context of its own: the run call returns when no work
// is left, so the future is ready by then. Taking the result from the future rethrows what the
// coroutine threw, which is how the failure cases below get to see the service's exceptions.
void run(boost::asio::awaitable<void> op) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    io.run();
    fut.get();
}

// Appends the bytes of s n times. With a multi-byte character the result holds n characters but
// more than n bytes.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// A fresh but equal payload on each call, so a test can build the expected text from a second
// call. The +02:00 offset is deliberate: 03:04:59 there is 01:04 in UTC, so a layout that printed
// local time would show.
fb::FeedbackPayload payload() {
    fb::FeedbackPayload p;
    p.category = "Bug Report";
    p.text = "It broke\nbadly";
    p.name = "";
    p.email = std::nullopt;
    p.submitted_at = *utils::DateTime::parse_rfc3339("2025-01-02T03:04:59+02:00");
    return p;
}

// The euro sign takes three bytes in UTF-8, which separates characters from bytes: four of them
// are 12 bytes and still too short, 2000 are 6000 bytes and still accepted. Ten spaces pass, so
// blanks count towards the minimum.
TEST(FeedbackTextTest, LengthIsCountedInCharacters) {
    struct Case {
        std::string text;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"", "Feedback text cannot be empty"},
        {"123456789", "Feedback must be at least 10 characters (current: 9)"},
        {"1234567890", std::nullopt},
        {repeat("\u20AC", 4), "Feedback must be at least 10 characters (current: 4)"},
        {repeat("\u20AC", 2000), std::nullopt},
        {repeat(" ", 10), std::nullopt},
        {repeat("x", 5000), std::nullopt},
        {repeat("x", 5001), "Feedback text cannot exceed 5000 characters"},
    };
    for (const auto& c : cases) EXPECT_EQ(fb::check_feedback_text(c.text), c.refusal) << c.text.size();
}

TEST(FeedbackMessageTest, LayoutLeavesOutEmptyFieldsAndWritesTheTimeInUtc) {
    auto p = payload();
    // With neither name nor email set their lines are missing, and three line breaks stand between
    // title and message. Seconds are dropped from the time.
    EXPECT_EQ(p.format_for_slack(),
              ":envelope: *New Feedback: Bug Report*\n\n\n*Message:*\nIt broke\nbadly\n\n_Submitted at 2025-01-02 01:04 UTC_");
    p.name = "Ann";
    p.email = "a@b.c";
    p.system_info = fb::SystemInfo{"0.0.95", "Linux 6.1", "Browser", "Dark", "CLAUDE_CODE:PLAN", std::nullopt};
    EXPECT_EQ(p.format_for_slack(),
              ":envelope: *New Feedback: Bug Report*\n\n*From:* Ann\n*Email:* a@b.c\n\n*Message:*\nIt broke\nbadly\n\n"
              "*System Info:*\n\u2022 App: 0.0.95\n\u2022 OS: Linux 6.1\n\u2022 Locale: Browser\n\u2022 Theme: Dark\n"
              "\u2022 Executor: CLAUDE_CODE:PLAN\n\n_Submitted at 2025-01-02 01:04 UTC_");
}

TEST(FeedbackServiceTest, PostsTheTextAndNamesEveryFailure) {
    HttpStub ok;
    // The temporary service lives until the end of the full expression, and so outlasts the
    // coroutine that run waits for.
    run(fb::FeedbackService(ok.url("/hook")).submit(payload()));
    // Fatal on a wrong count, because the checks below index the first request.
    ASSERT_EQ(ok.requests().size(), 1u);
    EXPECT_EQ(ok.requests()[0].request_line, "POST /hook HTTP/1.1");
    EXPECT_NE(ok.requests()[0].head.find("Content-Type: application/json"), std::string::npos);
    // Both sides go through the same dump, so spacing in the posted body does not matter, only its
    // content.
    EXPECT_EQ(utils::json::Json::parse(ok.requests()[0].body).dump(),
              utils::json::Json({{"text", payload().format_for_slack()}}).dump());

    HttpStub failing(500, "Internal Server Error", "oops");
    // Turns the service's own exception into its message. Another exception type would escape and
    // fail the test.
    auto failure = [](const fb::FeedbackService& service) {
        try {
            run(service.submit(payload()));
        } catch (const fb::FeedbackServiceError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(failure(fb::FeedbackService(failing.url("/hook"))),
              "Webhook endpoint returned error status 500 Internal Server Error: oops");
    EXPECT_EQ(failure(fb::FeedbackService(std::nullopt)), "Webhook URL not configured");
    // The rest of the message comes from the failed request, so only the prefix is pinned.
    EXPECT_EQ(failure(fb::FeedbackService(std::string())).rfind("HTTP request failed: ", 0), 0u);
}

}  // namespace
}  // namespace orvanta::testing
