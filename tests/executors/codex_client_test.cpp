// The app-server client between a real peer and a real log pipe: approval answers and
// their records, denial reasons sent back as the user's feedback, and what is logged.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "executors/error.hpp"
#include "executors/agents/codex/client.hpp"
#include "support.hpp"
#include "utils/async_test_util.hpp"
#include "utils/json/writer.hpp"
#include "utils/log_capture.hpp"

namespace orvanta::executors::codex {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Pipe = asio::posix::stream_descriptor;
using utils::approvals::ApprovalStatus;

// The id that play sets on the client and that exec_request puts in its params, so feedback
// messages can be compared with one fixed text.
constexpr const char* kConversation = "5f1a3c0e-8d2b-4c6e-9a7f-1b2c3d4e5f60";

// Gives the same answer to every request, however many come, so one instance can serve several
// calls of play. An empty answer makes each request fail instead.
class FixedApprovals final : public ExecutorApprovalService {
public:
    explicit FixedApprovals(std::optional<ApprovalStatus> answer) : answer_(std::move(answer)) {}
    asio::awaitable<ApprovalStatus> request_tool_approval(std::string tool_name, Json, std::string call_id) override {
        // Recorded before the failure branch, so a failing service still shows that it was asked;
        // the failing case below expects this entry too.
        asked.push_back(tool_name + " " + call_id);
        if (!answer_) throw ExecutorApprovalError::request_failed("store closed");
        co_return *answer_;
    }
    std::vector<std::string> asked;

private:
    std::optional<ApprovalStatus> answer_;  // none: the request fails
};

// A final newline adds no empty element: "a\nb\n" gives two lines and an empty text gives none.
// The exact size checks in the tests rely on this.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Follows the order of pipe(2): first is the read end, second the write end. Each descriptor
// object owns its end and closes it when destroyed.
std::pair<Pipe, Pipe> pipe_pair(asio::io_context& io) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    return {Pipe(io, fds[0]), Pipe(io, fds[1])};
}

// Both lists are filled only after the peer has been released, in the order the lines were
// written.
struct Session {
    std::vector<std::string> sent;  // what reached Codex's input
    std::vector<std::string> log;   // what reached the execution's log
};

// Feeds `lines` to a client attached to a peer, then ends Codex's output; gives what
// the client sent and logged.
Session play(std::shared_ptr<ExecutorApprovalService> service, bool auto_approve, std::vector<std::string> lines,
             bool with_conversation = true) {
    asio::io_context io;
    auto [log_read, log_write] = pipe_pair(io);
    // The in and out names are seen from Codex: the client writes its input through in_write, and
    // the test plays Codex by writing to out_write, which the peer reads at out_read.
    auto [in_read, in_write] = pipe_pair(io);
    auto [out_read, out_write] = pipe_pair(io);
    auto [tx, rx] = one_shot<ExecutorExitResult>(io.get_executor());
    Session s;
    // Kept in a named variable because the coroutine reaches its captures through the closure
    // object, which must live until run_async returns.
    auto test = [&]() -> asio::awaitable<void> {
        auto client = std::make_shared<AppServerClient>(std::make_shared<claude::LogWriter>(std::move(log_write)),
                                                        service, auto_approve);
        auto peer = JsonRpcPeer::spawn(std::move(in_write), std::move(out_read), client,
                                       std::make_shared<ExitSignalSender>(std::move(tx)));
        // Client and peer need each other: spawn takes the client, so the client can learn of its
        // peer only afterwards. This has to come before any line is fed in, since feedback goes
        // out through the peer.
        client->attach_peer(peer);
        if (with_conversation) client->set_conversation_id(kConversation);
        // Drops the test's own hold on the client and with it on the log's write end. A pipe
        // reports end of file only once every write end is closed, so a reference kept here would
        // leave the log read at the end waiting.
        client.reset();
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        // All lines go out in one write, so the peer has to split them itself. The text lives in
        // the coroutine frame and so outlasts the write.
        co_await asio::async_write(out_write, asio::buffer(text), asio::use_awaitable);
        // Let feedback messages go out, then end Codex's output.
        asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
        co_await t.async_wait(asio::use_awaitable);
        // Ends Codex's output. If no line completed the turn before this, the client logs a
        // LaunchError saying so, which is the extra last line some tests count.
        out_write.close();
        (void)co_await rx.receive();
        t.expires_after(100ms);
        co_await t.async_wait(asio::use_awaitable);
        // Released before the two reads for the same reason as the client: the peer was given the
        // write end of Codex's input.
        peer.reset();
        s.log = lines_of(co_await testing::read_all(log_read));
        s.sent = lines_of(co_await testing::read_all(in_read));
    };
    orvanta::testing::run_async(io, test(), 20s);
    return s;
}

// Builds the request without a newline, as play adds it, so the same text also serves as the
// expected log line. The call id stays call_1 whatever the request id is.
std::string exec_request(int id) {
    return R"({"method":"execCommandApproval","id":)" + std::to_string(id) + R"(,"params":{"conversationId":")" +
           kConversation + R"(","callId":"call_1","command":["rm","-rf","x"],"cwd":"/w","reason":null,"risk":null,"parsedCmd":[]}})";
}

// A notification, so it has no id and gets no answer. In these tests it follows the denials, and
// the collected feedback is sent after it.
constexpr const char* kTurnAborted = R"({"method":"codex/event/turn_aborted","params":{"msg":{"type":"turn_aborted","reason":"interrupted"}}})";

TEST(CodexClient, ApprovalAnswersRecordsAndFeedback) {
    struct Case {
        const char* name;
        bool auto_approve;
        bool service;
        // Ignored when service is false, since no FixedApprovals is made then.
        std::optional<ApprovalStatus> answer;  // with a service: its answer, or none for a failing service
        std::string decision;
        // Holds the reason exactly as the service gave it. In these raw strings \n and \t are the
        // JSON escapes, not real control characters.
        std::string recorded;  // the approval_status written to the log
        std::optional<std::string> feedback;
    };
    // The reason decides between the two refusals: with visible text the decision is abort and
    // feedback follows, while a blank or absent reason gives a plain denied and no message.
    // Feedback is trimmed only at its ends, so "  too   risky \n" becomes "too   risky". The first
    // case has a service that would deny, which proves that auto approval does not consult it.
    const Case cases[] = {
        {"never asks", true, true, ApprovalStatus::denied("x"), "approved_for_session", R"({"status":"approved"})", std::nullopt},
        {"approved", false, true, ApprovalStatus::approved(), "approved", R"({"status":"approved"})", std::nullopt},
        {"denied with a reason", false, true, ApprovalStatus::denied("  too   risky \n"), "abort",
         R"({"status":"denied","reason":"  too   risky \n"})", "User feedback: too   risky"},
        {"denied with blanks", false, true, ApprovalStatus::denied(" \t "), "denied",
         R"({"status":"denied","reason":" \t "})", std::nullopt},
        {"denied", false, true, ApprovalStatus::denied(), "denied", R"({"status":"denied","reason":null})", std::nullopt},
        {"timed out", false, true, ApprovalStatus::timed_out(), "denied", R"({"status":"timed_out"})", std::nullopt},
        {"no service", false, false, std::nullopt, "abort", R"({"status":"denied","reason":"approval service error"})",
         "User feedback: approval service error"},
        {"failing service", false, true, std::nullopt, "abort",
         R"({"status":"denied","reason":"approval service error"})", "User feedback: approval service error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<FixedApprovals> service;
        if (c.service) service = std::make_shared<FixedApprovals>(c.answer);
        const Session s = play(service, c.auto_approve, {exec_request(0), kTurnAborted});
        // The answer repeats the id of Codex's request, 0. The feedback is a request of the
        // client's own and takes id 1 from the client's separate count.
        std::vector<std::string> want_sent = {R"({"id":0,"result":{"decision":")" + c.decision + R"("}})"};
        if (c.feedback)
            want_sent.push_back(R"({"method":"sendUserMessage","id":1,"params":{"conversationId":")" +
                                std::string(kConversation) + R"(","items":[{"type":"text","data":{"text":)" +
                                utils::json::to_compact(Json(*c.feedback)) + "}}]}}");
        EXPECT_EQ(s.sent, want_sent);
        // Stops the case before the indexing below can run past the end. The fourth line is
        // counted but not compared.
        ASSERT_EQ(s.log.size(), 4u);
        EXPECT_EQ(s.log[0], exec_request(0));
        EXPECT_EQ(s.log[1], R"({"ApprovalResponse":{"call_id":"call_1","tool_name":"codex.exec_command","approval_status":)" +
                                c.recorded + "}}");
        EXPECT_EQ(s.log[2], kTurnAborted);
        if (service) {
            // The service is asked under the name bash, while the log record names the same call
            // codex.exec_command.
            const std::vector<std::string> asked = c.auto_approve ? std::vector<std::string>{}
                                                                  : std::vector<std::string>{"bash call_1"};
            EXPECT_EQ(service->asked, asked);
        }
    }
}

TEST(CodexClient, UnknownRequestsGetANullResultAndReadingGoesOn) {
    orvanta::testing::LogCaptureGuard logs;
    // The second request has a known method but a number where callId should be text; it gets a
    // null result just like the unknown method. Ids come back in their own type, "q1" as text and
    // 4 as a number.
    const Session s = play(nullptr, true,
                           {R"({"method":"someday/newThing","id":"q1","params":{}})",
                            R"({"method":"applyPatchApproval","id":4,"params":{"callId":3}})",
                            R"({"method":"codex/event/task_complete","params":{"msg":{"type":"task_complete"}}})"});
    EXPECT_EQ(s.sent, (std::vector<std::string>{R"({"id":"q1","result":null})", R"({"id":4,"result":null})"}));
    ASSERT_EQ(s.log.size(), 3u);
    EXPECT_NE(s.log[2].find("task_complete"), std::string::npos);
    EXPECT_EQ(logs.capture->find(spdlog::level::debug, "Unhandled server request `someday/newThing`").size(), 1u);
}

TEST(CodexClient, FeedbackWaitsForTheConversationAndEachTextIsItsOwnMessage) {
    orvanta::testing::LogCaptureGuard logs;
    // Two denials with reasons, then the aborted turn: two separate messages.
    auto denying = std::make_shared<FixedApprovals>(ApprovalStatus::denied("no"));
    // The first two lines sent are the abort decisions for ids 0 and 1, so the feedback starts at
    // index 2.
    const Session two = play(denying, false, {exec_request(0), exec_request(1), kTurnAborted});
    ASSERT_EQ(two.sent.size(), 4u);
    EXPECT_NE(two.sent[2].find(R"("text":"User feedback: no")"), std::string::npos);
    EXPECT_NE(two.sent[3].find(R"("text":"User feedback: no")"), std::string::npos);
    EXPECT_NE(two.sent[2], two.sent[3]);  // their own ids

    // Without a conversation the texts are dropped with a warning that counts them.
    const Session none = play(denying, false, {exec_request(0), exec_request(1), kTurnAborted}, false);
    // Only the two decisions go out: answering an approval needs no conversation id, sending a
    // user message does.
    EXPECT_EQ(none.sent.size(), 2u);
    EXPECT_EQ(logs.capture
                  ->find(spdlog::level::warn, "pending Codex feedback but conversation id unavailable; dropping 2 messages")
                  .size(),
              1u);
}

TEST(CodexClient, LogsNoTokenAndNoReplayedHistory) {
    const Session s = play(nullptr, true,
                           {R"({"id":2,"result":{"authMethod":"chatgpt","authToken":"eyJ.secret","requiresOpenaiAuth":true}})",
                            R"({"id":3,"result":{"authMethod":null,"authToken":null,"requiresOpenaiAuth":false}})",
                            R"({"method":"sessionConfigured","params":{"rolloutPath":"/r.jsonl","initialMessages":[{"type":"user_message","message":"old"}],"model":"m","sessionId":"5f1a3c0e-8d2b-4c6e-9a7f-1b2c3d4e5f60","historyLogId":1,"historyEntryCount":2,"reasoningEffort":"low"}})"});
    // The token is masked but a null token stays null. The sessionConfigured line is written anew,
    // with its keys in another order and initialMessages set to null, so it differs from the input
    // in more than the dropped history. No line completes the turn, hence the LaunchError at the
    // end.
    const std::vector<std::string> want = {
        R"({"id":2,"result":{"authMethod":"chatgpt","authToken":"********","requiresOpenaiAuth":true}})",
        R"({"id":3,"result":{"authMethod":null,"authToken":null,"requiresOpenaiAuth":false}})",
        R"({"method":"sessionConfigured","params":{"sessionId":"5f1a3c0e-8d2b-4c6e-9a7f-1b2c3d4e5f60","model":"m","reasoningEffort":"low","historyLogId":1,"historyEntryCount":2,"initialMessages":null,"rolloutPath":"/r.jsonl"}})",
        R"({"LaunchError":{"error":"Codex app server closed its output before the turn completed"}})",
    };
    EXPECT_EQ(s.log, want);
}

TEST(CodexClient, RefusedItemRequestsEndTheTurnWithTheirReason) {
    // Unlike an unknown method, this request gets no reply at all and ends the run. The
    // task_complete after it is not logged: the two log lines leave no room for it beside the
    // LaunchError.
    const Session s = play(nullptr, true,
                           {R"({"method":"item/fileChange/requestApproval","id":9,"params":{"itemId":"i"}})",
                            R"({"method":"codex/event/task_complete","params":{"msg":{"type":"task_complete"}}})"});
    EXPECT_TRUE(s.sent.empty());
    ASSERT_EQ(s.log.size(), 2u);
    EXPECT_EQ(s.log[1], R"({"LaunchError":{"error":"executor approval request failed: unsupported server request"}})");
}

}  // namespace
}  // namespace orvanta::executors::codex
