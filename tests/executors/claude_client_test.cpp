/*
 * Checks how the client decides on a tool use, in the order the decision is made. First the hook
 * configuration's matchers choose a callback for the tool, then the callback answers "allow" or
 * "ask", and last a permission request is settled with or without an approval service. Services
 * here give a fixed answer, and the client writes its raw log into a pipe that the test reads
 * back. Answers are compared whole, so their wording is checked too.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "executors/agents/claude/client.hpp"
#include "utils/async_test_util.hpp"
#include "utils/json/writer.hpp"

namespace orvanta::executors::claude {
namespace {

namespace asio = boost::asio;
using utils::approvals::ApprovalStatus;
using utils::json::to_compact;

// Gives the same status to each request and notes the tool's name, so a test can tell both that it
// was asked and how often.
class FixedApprovals final : public ExecutorApprovalService {
public:
    explicit FixedApprovals(ApprovalStatus answer) : answer_(std::move(answer)) {}
    asio::awaitable<ApprovalStatus> request_tool_approval(std::string tool_name, Json, std::string) override {
        asked.push_back(tool_name);
        co_return answer_;
    }
    std::vector<std::string> asked;

private:
    ApprovalStatus answer_;
};

// A client over a raw log whose other end the test reads.
struct ClientRig {
    explicit ClientRig(std::shared_ptr<ExecutorApprovalService> approvals, bool plan) {
        int fds[2];
        // An EXPECT, because the fatal assertions return from the function and cannot be used in a
        // constructor.
        EXPECT_EQ(::pipe(fds), 0);
        read_end = fds[0];
        // The descriptor takes over the write end and closes it when the writer goes; the read end
        // stays with the rig.
        auto writer = std::make_shared<LogWriter>(asio::posix::stream_descriptor(io, fds[1]));
        client = std::make_shared<ClaudeAgentClient>(writer, std::move(approvals), plan);
    }
    ~ClientRig() { ::close(read_end); }
    // What the client wrote to the raw log so far (the log is small: one pipe buffer).
    std::string raw() {
        // This has to come before the loop: read() returns 0 only once no write end is open, so
        // with the writer alive it would block for ever. The rig has no client afterwards, so call
        // this last.
        client.reset();  // closes the writer
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::read(read_end, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
    // Declared before the client, hence destroyed after it: the log's descriptor must not outlive
    // its context.
    asio::io_context io;
    int read_end = -1;
    std::shared_ptr<ClaudeAgentClient> client;
};

// Which hook callbacks Claude Code calls for a tool, by the configuration's matchers.
std::vector<std::string> callbacks_for(const Json& hooks, const std::string& tool) {
    std::vector<std::string> ids;
    // The search is not anchored, so a matcher has to carry its own anchors to name a whole tool.
    // An id reached through two matchers would be listed twice, which the comparisons with
    // one-element lists would catch.
    for (const auto& m : hooks.at("PreToolUse"))
        if (std::regex_search(tool, std::regex(m.at("matcher").get<std::string>())))
            for (const auto& id : m.at("hookCallbackIds")) ids.push_back(id.get<std::string>());
    return ids;
}

// Plan mode must not let anything change unasked: an "allow" from a hook skips Claude
// Code's own plan gate, so only the tools that read may be auto-approved there.
TEST(ClaudeHooks, OnlyReadingToolsSkipTheUser) {
    const std::vector<std::string> reading = {"Glob", "Grep", "NotebookRead", "Read", "Task", "TodoWrite"};
    // "ReadWrite" is here because it contains the name of a reading tool: a matcher that looked
    // for "Read" anywhere would let it through.
    const std::vector<std::string> changing = {"Write", "Edit", "MultiEdit", "NotebookEdit", "Bash",
                                               "ExitPlanMode", "WebFetch", "mcp__x__y", "ReadWrite"};
    const std::vector<std::string> ask = {std::string(kToolApprovalCallback)};
    const std::vector<std::string> auto_approve = {std::string(kAutoApproveCallback)};
    for (const auto& tool : reading) {
        // The two configurations differ for reading tools: plan mode answers them through the
        // auto-approve callback, while approvals mode calls no hook for them.
        EXPECT_EQ(callbacks_for(plan_hooks(), tool), auto_approve) << tool;
        EXPECT_TRUE(callbacks_for(approvals_hooks(), tool).empty()) << tool;
    }
    for (const auto& tool : changing) {
        EXPECT_EQ(callbacks_for(plan_hooks(), tool), ask) << tool;
        EXPECT_EQ(callbacks_for(approvals_hooks(), tool), ask) << tool;
    }
}

TEST(ClaudeClient, HookAnswers) {
    struct Case {
        bool service, plan;
        std::string_view callback;
        std::string decision, reason;
    };
    // The reason shows which rule applied. With neither a service nor plan mode, both callbacks
    // allow with "Auto-approved by SDK"; otherwise the callback decides, and the tool approval one
    // gives "ask", which leaves the decision to a later permission request.
    const Case cases[] = {
        {false, false, kToolApprovalCallback, "allow", "Auto-approved by SDK"},
        {false, false, kAutoApproveCallback, "allow", "Auto-approved by SDK"},
        {true, false, kToolApprovalCallback, "ask", "Forwarding to canusetool service"},
        {true, true, kAutoApproveCallback, "allow", "Approved by SDK"},
        // With no one to ask, plan mode still leaves changing tools to Claude Code's gate.
        {false, true, kToolApprovalCallback, "ask", "Forwarding to canusetool service"},
        {false, true, kAutoApproveCallback, "allow", "Approved by SDK"},
    };
    for (const auto& c : cases) {
        std::shared_ptr<ExecutorApprovalService> service;
        // The status does not matter to the hook: even with a service that approves, the tool
        // approval callback is expected to say "ask".
        if (c.service) service = std::make_shared<FixedApprovals>(ApprovalStatus::approved());
        ClientRig rig(service, c.plan);
        EXPECT_EQ(rig.client->on_hook_callback(c.callback, Json::object(), "toolu_1"), hook_output(c.decision, c.reason))
            << c.service << c.plan << c.callback;
    }
}

TEST(ClaudeClient, PermissionAnswers) {
    struct Case {
        std::optional<ApprovalStatus> service_answer;  // none: no service
        bool plan;
        std::string tool;
        std::string result;  // the answer to Claude Code, compact
        bool recorded;       // an approval_response line in the raw log
    };
    const std::string input = R"({"file_path":"a.txt"})";
    // Without a service, plan mode alone decides: "Write" is allowed outside it and denied within
    // it. With a service its status decides, and a denial without a reason becomes "Denied by
    // user". The record in the log goes with the service, so the three rows without one expect
    // none, while denials and timeouts are recorded like approvals.
    const Case cases[] = {
        {std::nullopt, false, "Write", R"({"behavior":"allow","updatedInput":{"file_path":"a.txt"}})", false},
        {std::nullopt, true, "Write",
         R"({"behavior":"deny","message":"Plan mode: there is no one to approve this tool use, so it was not run","interrupt":false})",
         false},
        {std::nullopt, true, "ExitPlanMode",
         R"({"behavior":"deny","message":"Plan mode: there is no one to approve this tool use, so it was not run","interrupt":false})",
         false},
        {ApprovalStatus::approved(), false, "Write", R"({"behavior":"allow","updatedInput":{"file_path":"a.txt"}})", true},
        // An approved plan runs its steps without asking again.
        {ApprovalStatus::approved(), true, "ExitPlanMode",
         R"({"behavior":"allow","updatedInput":{"file_path":"a.txt"},"updatedPermissions":[{"type":"setMode","mode":"bypassPermissions","destination":"session"}]})",
         true},
        {ApprovalStatus::denied("not now"), false, "Write", R"({"behavior":"deny","message":"not now","interrupt":false})",
         true},
        {ApprovalStatus::denied(), false, "Write", R"({"behavior":"deny","message":"Denied by user","interrupt":false})", true},
        {ApprovalStatus::timed_out(), false, "Write",
         R"({"behavior":"deny","message":"Approval request timed out","interrupt":false})", true},
    };
    for (const auto& c : cases) {
        // Held by its own type rather than the interface, because the names it was asked about are
        // read below. It stays null for the rows without a service.
        std::shared_ptr<FixedApprovals> service;
        if (c.service_answer) service = std::make_shared<FixedApprovals>(*c.service_answer);
        ClientRig rig(service, c.plan);
        // Runs on the rig's own context, to which the log's descriptor belongs, so one loop serves
        // both the answer and the log.
        const PermissionResult result = orvanta::testing::run_async(
            rig.io, rig.client->on_can_use_tool(c.tool, Json::parse(input), std::nullopt, "toolu_1"));
        EXPECT_EQ(to_compact(to_json(result)), c.result) << c.tool << " plan=" << c.plan;
        const std::string raw = rig.raw();
        // A find result of 0 means the log begins with the record; no match gives npos, which
        // counts as not recorded. The prefix ends at the tool's name, so the recorded status is
        // not compared.
        EXPECT_EQ(raw.find(R"({"type":"approval_response","call_id":"toolu_1","tool_name":")" + c.tool) == 0, c.recorded)
            << raw;
        if (service) {
            // Exactly one question, under the name the request came with.
            EXPECT_EQ(service->asked, std::vector<std::string>{c.tool});
        }
    }
}

}  // namespace
}  // namespace orvanta::executors::claude
