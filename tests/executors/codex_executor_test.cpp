// The Codex executor against a fake app server that answers the session's requests
// and replays recorded notifications: the wire traffic, the log it writes, the
// conversation read back from that log, approvals, follow-ups and failed starts.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "executors/agents/codex/executor.hpp"
#include "executors/agents/codex/normalize_logs.hpp"
#include "executors/agents/codex/session.hpp"
#include "executors/logs/patch.hpp"
#include "support.hpp"
#include "utils/async_test_util.hpp"
#include "utils/json/writer.hpp"

namespace orvanta::executors::codex {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using utils::approvals::ApprovalStatus;
using utils::msg_store::MsgStore;

// Steps from the general test data directory to its sibling: a value of tests/data gives
// tests/executors/data/codex.
const fs::path kData = fs::path(ORVANTA_TEST_DATA).parent_path() / "executors" / "data" / "codex";
// The session id expected from the fake server's first conversation; the wire, the session list
// and the follow-up are all checked against it.
constexpr std::string_view kConversation = "5f1a3c0e-8d2b-4c6e-9a7f-1b2c3d4e5f60";

// Answers with the next of its fixed statuses and records what it was asked.
class ScriptedApprovals final : public ExecutorApprovalService {
public:
    explicit ScriptedApprovals(std::deque<ApprovalStatus> answers) : answers_(std::move(answers)) {}
    // The lock is held to the end of the body, which works because nothing is awaited in between.
    // A co_await added here would suspend with the mutex held and might resume on another thread.
    asio::awaitable<ApprovalStatus> request_tool_approval(std::string tool_name, Json tool_input,
                                                          std::string tool_call_id) override {
        std::lock_guard lock(mu_);
        asked.push_back(tool_name + " " + tool_call_id + " " + utils::json::to_compact(tool_input));
        // Once the fixed answers run out, every further request is approved, so a test has to
        // check the size of asked to notice extra ones.
        ApprovalStatus next = answers_.empty() ? ApprovalStatus::approved() : answers_.front();
        if (!answers_.empty()) answers_.pop_front();
        co_return next;
    }
    std::mutex mu_;
    std::vector<std::string> asked;

private:
    std::deque<ApprovalStatus> answers_;
};

// No empty element follows a final newline, so back() on the result is the last line written.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Matches a part of a line, so a needle may leave out fields whose values change from run to run.
bool has_line(const std::vector<std::string>& lines, std::string_view needle) {
    for (const auto& l : lines)
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

struct CodexRun {
    std::string raw;
    std::optional<ExecutorExitResult> result;
};

// Plays the framework's part: starts the run, waits for the end of the turn, reads the
// log to its end and stops the app server's group.
asio::awaitable<CodexRun> run_turn(asio::awaitable<SpawnedProcess> start) {
    SpawnedProcess spawned = co_await std::move(start);
    // A Codex run is expected to offer no interrupt request of its own.
    EXPECT_FALSE(spawned.interrupt_request.has_value());
    auto out = spawned.group_child.take_stdout();
    CodexRun run;
    // The end of the turn is announced by this signal and not by the process ending, so the group
    // is still to be stopped afterwards.
    run.result = co_await spawned.finish_signal->receive();
    (void)co_await spawned.group_child.kill();
    // Read after the kill, so that no process of the group still holds the pipe open; what was
    // already written stays readable.
    run.raw = co_await testing::read_all(*out);
    co_return run;
}

// The map is ordered by entry index, so walking it gives the conversation in display order and
// rbegin is its last entry.
struct Conversation {
    std::vector<std::string> sessions;
    std::map<std::uint64_t, std::vector<logs::NormalizedEntry>> versions;  // every state of each entry
};

// Replays a finished log: the whole text and the end mark are stored before normalize_logs starts,
// so it works on a complete history and comes to an end by itself.
Conversation normalize(asio::io_context& io, const std::string& raw, const fs::path& worktree) {
    auto store = std::make_shared<MsgStore>();
    store->push(utils::log_msg::Stdout{raw});
    store->push_finished();
    normalize_logs(io.get_executor(), store, worktree);
    // The io_context has already run the turn and may be in the stopped state, in which run_for
    // would return at once without doing any work.
    io.restart();
    io.run_for(10s);
    // True only if the work ran out within the 10 seconds, so a normalizer that hangs shows up
    // here.
    EXPECT_TRUE(io.stopped());
    Conversation c;
    for (const auto& m : store->get_history()) {
        if (const auto* s = m.get_if<utils::log_msg::SessionId>()) c.sessions.push_back(s->id);
        // Patches that carry no entry are skipped. One index can come up many times, and back() of
        // its list is the state finally shown.
        if (const auto* p = m.get_if<utils::log_msg::JsonPatch>())
            if (auto e = logs::extract_normalized_entry_from_patch(p->patch)) c.versions[e->first].push_back(e->second);
    }
    return c;
}

// Gives each test its own directories, environment and settings, all pointing at the fake server.
// A test adds FAKE_CODEX variables to choose what the server plays, calls run, then compares
// sent() and the log.
class CodexExecutor : public ::testing::Test {
protected:
    CodexExecutor() {
        workdir = env.root() / "worktree";
        fs::create_directories(workdir);
        fake_log = env.root() / "fake.log";
        exec_env.insert("FAKE_CODEX_LOG", fake_log.string());
        // Replaces only the program part of the command; app-server and any options are still
        // appended. shell_word keeps a path with spaces or quotes one word.
        settings.base_command_override = "/usr/bin/python3 " + shell_word((kData / "fake_app_server.py").string());
    }

    CodexRun run(asio::awaitable<SpawnedProcess> start) {
        return orvanta::testing::run_async(io, run_turn(std::move(start)), 30s);
    }
    // Reads everything the fake received since its log was last removed, so a test with several
    // runs deletes the file between them.
    std::vector<std::string> sent() const { return lines_of(orvanta::testing::read_file(fake_log)); }

    // Declared first, so it exists before the paths taken from it and is destroyed after all the
    // other members.
    testing::AgentEnv env;
    fs::path workdir;
    fs::path fake_log;
    ExecutionEnv exec_env;
    Codex settings;
    asio::io_context io;
};

TEST_F(CodexExecutor, TurnWithApprovalsFeedbackAndFollowUp) {
    exec_env.insert("FAKE_CODEX_SCRIPT", (kData / "turn.jsonl").string());
    // The answers are used in order: the command call_1 is approved and the patch call_4 is denied
    // with a reason.
    auto approvals = std::make_shared<ScriptedApprovals>(
        std::deque<ApprovalStatus>{ApprovalStatus::approved(), ApprovalStatus::denied("  use a smaller change ")});
    settings.attach_approval_service(approvals);
    // Joined to the prompt with no separator, which is why the text begins with a space: the wire
    // shows Tidy "notes" (be brief).
    settings.append_prompt = AppendPrompt{std::string(" (be brief)")};

    const CodexRun first = run(spawn(settings, workdir, "Tidy \"notes\"", exec_env));
    ASSERT_EQ(first.result, ExecutorExitResult::Success);

    // The wire, exactly: ids 1 to 5, no "jsonrpc", no token asked for.
    const std::string cwd = utils::json::to_compact(Json(workdir.string()));
    const std::string conv(kConversation);
    // The ids 0 and 1 in the two results belong to the server's requests and are unrelated to the
    // client's own 1 to 5. The feedback after the denial is a new client request and takes 6. The
    // prompt line needs the x delimiter because its text contains a parenthesis followed by a
    // quote, which would end a plain raw string.
    const std::vector<std::string> expected = {
        R"({"method":"initialize","id":1,"params":{"clientInfo":{"name":"orvanta-codex-executor","title":null,"version":"0.0.109"}}})",
        R"({"method":"initialized"})",
        R"({"method":"getAuthStatus","id":2,"params":{"includeToken":false,"refreshToken":false}})",
        R"({"method":"newConversation","id":3,"params":{"model":null,"modelProvider":null,"profile":null,"cwd":)" + cwd +
            R"(,"approvalPolicy":"on-failure","sandbox":"workspace-write","config":null,"baseInstructions":null,"includeApplyPatchTool":null}})",
        R"({"method":"addConversationListener","id":4,"params":{"conversationId":")" + conv + R"(","experimentalRawEvents":false}})",
        R"({"method":"sendUserMessage","id":5,"params":{"conversationId":")" + conv +
            R"x(","items":[{"type":"text","data":{"text":"Tidy \"notes\" (be brief)"}}]}})x",
        R"({"id":0,"result":{"decision":"approved"}})",
        R"({"id":1,"result":{"decision":"abort"}})",
        R"({"method":"sendUserMessage","id":6,"params":{"conversationId":")" + conv +
            R"(","items":[{"type":"text","data":{"text":"User feedback: use a smaller change"}}]}})",
    };
    EXPECT_EQ(sent(), expected);
    ASSERT_EQ(approvals->asked.size(), 2u);
    // The service receives the whole params of the request as tool input, including fields that
    // are null.
    EXPECT_EQ(approvals->asked[0], "bash call_1 {\"conversationId\":\"" + conv +
                                       "\",\"callId\":\"call_1\",\"command\":[\"bash\",\"-lc\",\"ls\"],\"cwd\":" + cwd +
                                       ",\"reason\":null,\"risk\":null,\"parsedCmd\":[{\"type\":\"list_files\",\"cmd\":\"ls\",\"path\":null}]}");
    EXPECT_TRUE(approvals->asked[1].starts_with("edit call_4 {\"conversationId\":")) << approvals->asked[1];

    // The log: every line Codex printed up to the end of the turn, the token redacted,
    // the approval records, the invalid byte replaced.
    const auto raw = lines_of(first.raw);
    EXPECT_EQ(first.raw.find("sk-fake-secret-token"), std::string::npos);
    EXPECT_TRUE(has_line(raw, R"({"id":2,"result":{"authMethod":"apikey","authToken":"********","requiresOpenaiAuth":true}})"));
    EXPECT_TRUE(has_line(raw, R"({"ApprovalResponse":{"call_id":"call_1","tool_name":"codex.exec_command","approval_status":{"status":"approved"}}})"));
    EXPECT_TRUE(has_line(raw, R"({"ApprovalResponse":{"call_id":"call_4","tool_name":"codex.apply_patch","approval_status":{"status":"denied","reason":"  use a smaller change "}}})"));
    // The three bytes are U+FFFD in UTF-8, the replacement character, standing where the invalid
    // byte was.
    EXPECT_TRUE(has_line(raw, "bad \xef\xbf\xbd byte"));
    EXPECT_NE(raw.back().find("codex/event/task_complete"), std::string::npos);
    // The fake prints this text after completing the turn; logging has to stop at task_complete.
    EXPECT_FALSE(has_line(raw, "after the end"));

    // The conversation read back from the log.
    const Conversation c = normalize(io, first.raw, workdir);
    EXPECT_EQ(c.sessions, std::vector<std::string>{conv});
    // Keyed by final content because entry indexes are not fixed by the test. Entries with equal
    // final content would be merged here, so the script's entries need distinct ones.
    std::map<std::string, std::vector<std::string>> by_content;  // final content -> every content it had
    std::vector<std::string> finals;
    for (const auto& [index, versions] : c.versions) {
        finals.push_back(versions.back().content);
        for (const auto& v : versions) by_content[versions.back().content].push_back(v.content);
    }
    // In index order, each with its last content. The denial appears with its reason trimmed,
    // although the log record keeps the blanks.
    const std::vector<std::string> want_finals = {
        "model: gpt-fake  reasoning effort: high",
        "Planning",
        "Let me look.",
        "`bash -lc ls`",
        "search",
        "codex app server",
        "notes.txt",
        "use a smaller change",
        "bad \xef\xbf\xbd byte",
        "Plan updated (2 steps)",
        "Stream error: reconnecting Some(HttpConnectionFailed { http_status_code: Some(502) })",
        "old.txt",
        "Renamed the file.",
    };
    EXPECT_EQ(finals, want_finals);
    // The streamed answer is shown once per chunk of output: the delta that ends it may
    // or may not be shown before the whole message that repeats it, as the reads fall.
    const auto& answer = by_content["Let me look."];
    // Stops before front() and the loop, which need at least the first chunk and the whole
    // message.
    ASSERT_GE(answer.size(), 2u);
    EXPECT_EQ(answer.front(), "Let me ");
    for (std::size_t i = 1; i < answer.size(); ++i) EXPECT_EQ(answer[i], "Let me look.") << i;
    EXPECT_LE(answer.size(), 3u);
    EXPECT_EQ(by_content["Planning"], (std::vector<std::string>{"Plan", "Planning"}));
    EXPECT_EQ(by_content["codex app server"], (std::vector<std::string>{"Web search", "codex app server"}));

    // Tool entries are rewritten in place as their calls go on.
    auto tool_of = [&](std::string_view content) {
        for (const auto& [index, versions] : c.versions)
            if (versions.back().content == content) return std::get<logs::ToolUse>(versions.back().entry_type);
        ADD_FAILURE() << "no entry " << content;
        return logs::ToolUse{};
    };
    const auto command = tool_of("`bash -lc ls`");
    EXPECT_EQ(command.status, logs::ToolStatus::success());
    // Both the exit code and the output must have reached the entry that first showed the command
    // as started.
    EXPECT_EQ(std::get<logs::CommandRunAction>(command.action_type).result,
              (logs::CommandRunResult{logs::ExitCode{0}, std::string("hi\n")}));
    const auto mcp = tool_of("search");
    EXPECT_EQ(mcp.tool_name, "mcp:docs:search");
    EXPECT_EQ(std::get<logs::ToolAction>(mcp.action_type).result,
              (logs::ToolResult{logs::ToolResultValueType::Markdown, Json("found it")}));
    const auto rename = tool_of("old.txt");
    EXPECT_EQ(rename.status, logs::ToolStatus::success());
    // One renamed and edited file gives two changes under its old name: the rename first, then the
    // edit with real line numbers.
    const auto& changes = std::get<logs::FileEditAction>(rename.action_type).changes;
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(std::get<logs::FileRename>(changes[0]).new_path, "new.txt");
    EXPECT_TRUE(std::get<logs::FileEdit>(changes[1]).has_line_numbers);

    // The follow-up resumes from a fork of the first session's rollout file.
    fs::remove(fake_log);
    exec_env.insert("FAKE_CODEX_SCRIPT", (kData / "follow_up.jsonl").string());
    const CodexRun second = run(spawn_follow_up(settings, workdir, "and more", conv, exec_env));
    EXPECT_EQ(second.result, ExecutorExitResult::Success);
    const auto wire = sent();
    ASSERT_GE(wire.size(), 4u);
    // The fourth message, after initialize, initialized and getAuthStatus, is the place where the
    // first run sent newConversation.
    const Json resume = Json::parse(wire[3]);
    EXPECT_EQ(resume["method"], "resumeConversation");
    // The id and the history stay null because the session is named by the path of its rollout
    // file alone.
    EXPECT_EQ(resume["params"]["conversationId"], nullptr);
    EXPECT_EQ(resume["params"]["history"], nullptr);
    // The overrides equal the params of the first run's newConversation, cwd included, so a
    // resumed session keeps the same settings.
    EXPECT_EQ(resume["params"]["overrides"], Json::parse(expected[3])["params"]);
    const fs::path forked = resume["params"]["path"].get<std::string>();
    // Four steps up remove the file name and three directory levels, so the fork lies at the usual
    // depth under sessions.
    EXPECT_EQ(forked.parent_path().parent_path().parent_path().parent_path(), env.home() / ".codex" / "sessions");
    const std::string new_id = SessionHandler::extract_session_id_from_rollout_path(forked);
    // The fork gets an id of its own, found in both its file name and its first line, so the first
    // session's file is not continued under the same id.
    EXPECT_NE(new_id, conv);
    const auto forked_lines = lines_of(orvanta::testing::read_file(forked));
    ASSERT_EQ(forked_lines.size(), 2u);
    EXPECT_EQ(Json::parse(forked_lines[0])["payload"]["id"], new_id);
    EXPECT_EQ(Json::parse(forked_lines[0])["payload"]["source"], "vscode");
    // Lines after the first are copied unchanged; only the first carries the session id that had
    // to be replaced.
    EXPECT_EQ(forked_lines[1], R"({"type":"response_item","payload":{"text":"first turn"}})");
    // The resumed session's replayed history is not logged again.
    EXPECT_TRUE(has_line(lines_of(second.raw), R"("initialMessages":null,"rolloutPath":)"));
    const Conversation c2 = normalize(io, second.raw, workdir);
    ASSERT_FALSE(c2.sessions.empty());
    // The conversation must report the fork's id, since a further follow-up would start from the
    // id read here.
    EXPECT_EQ(c2.sessions.front(), new_id);
}

// Every way a turn ends before Codex completes it ends the run failed, with the
// reason in the log (and so in the conversation), and the fake's wire shows how far
// the session got.
TEST_F(CodexExecutor, TurnsThatDoNotCompleteFailWithTheirReason) {
    struct Case {
        const char* name;
        // Extra variables for the fake server, added to a copy of the fixture's environment for
        // this case only.
        std::vector<std::pair<std::string, std::string>> env;
        bool follow_up;
        std::string record;       // the line the log ends with
        std::string last_method;  // the last request the fake received
    };
    // The last method shows the stage reached. A missing rollout file is noticed after the sign-in
    // check and before anything is resumed, so getAuthStatus is last there; the two scripted
    // failures happen once the prompt is out, so theirs is sendUserMessage.
    const Case cases[] = {
        {"sign-in needed", {{"FAKE_CODEX_AUTH", "required"}}, false,
         R"({"AuthRequired":{"error":"Codex authentication required"}})", "getAuthStatus"},
        {"initialize refused", {{"FAKE_CODEX_INIT_ERROR", "bad"}}, false,
         R"({"LaunchError":{"error":"I/O error: initialize request failed: bad"}})", "initialize"},
        {"no rollout file", {}, true,
         R"({"LaunchError":{"error":"Follow-up is not supported: Session not found: Could not find rollout file for session_id: 0f8fad5b-d9cb-469f-a165-70867728950e"}})",
         "getAuthStatus"},
        {"unsupported approval request", {{"FAKE_CODEX_SCRIPT", (kData / "unsupported.jsonl").string()}}, false,
         R"({"LaunchError":{"error":"executor approval request failed: unsupported server request"}})", "sendUserMessage"},
        {"output closed mid-turn", {{"FAKE_CODEX_SCRIPT", (kData / "closes_early.jsonl").string()}}, false,
         R"({"LaunchError":{"error":"Codex app server closed its output before the turn completed"}})", "sendUserMessage"},
    };
    // Present but empty, so the follow-up case fails for want of a matching file and not for want
    // of the directory.
    fs::create_directories(env.home() / ".codex" / "sessions");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(fake_log);
        // A fresh copy each time, so that one case's failure switch does not carry over into the
        // next.
        ExecutionEnv e = exec_env;
        for (const auto& [k, v] : c.env) e.insert(k, v);
        const CodexRun r = c.follow_up ? run(spawn_follow_up(settings, workdir, "go", "0f8fad5b-d9cb-469f-a165-70867728950e", e))
                                       : run(spawn(settings, workdir, "go", e));
        EXPECT_EQ(r.result, ExecutorExitResult::Failure);
        const auto raw = lines_of(r.raw);
        ASSERT_FALSE(raw.empty());
        EXPECT_EQ(raw.back(), c.record);
        std::string last;
        // Answers to the server have no method and are passed over, so an approval reply cannot
        // hide the last request.
        for (const auto& l : sent())
            if (auto j = Json::parse(l); j.contains("method")) last = j["method"];
        EXPECT_EQ(last, c.last_method);
        // The reason is shown as an error entry.
        const Conversation conv = normalize(io, r.raw, workdir);
        ASSERT_FALSE(conv.versions.empty());
        // The error has to be the last entry, and its latest state is the one compared.
        const auto& entry = conv.versions.rbegin()->second.back();
        EXPECT_TRUE(std::holds_alternative<logs::ErrorMessage>(entry.entry_type));
        // The record is an object with a single key, so begin() is the inner object whatever the
        // kind of failure: for AuthRequired this yields "Codex authentication required".
        EXPECT_EQ(entry.content, Json::parse(c.record).begin()->at("error"));
    }
}

// An app server that takes long to answer "initialize" (a first start that downloads
// the program) still starts its turn: the launch waits as long as the program lives.
TEST_F(CodexExecutor, ATurnStartsHoweverLateInitializeIsAnswered) {
    ExecutionEnv e = exec_env;
    e.insert("FAKE_CODEX_INIT_DELAY", "2.5");
    e.insert("FAKE_CODEX_SCRIPT", (kData / "follow_up.jsonl").string());
    const auto began = std::chrono::steady_clock::now();
    const CodexRun r = run(spawn(settings, workdir, "go", e));
    // Shows that the delay really took place; without this check the test would also pass if the
    // fake ignored the variable.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 2500ms);
    EXPECT_EQ(r.result, ExecutorExitResult::Success) << r.raw;
    // Success alone does not show that the prompt was sent, so the wire is checked as well.
    EXPECT_TRUE(has_line(sent(), R"("method":"sendUserMessage")")) << orvanta::testing::read_file(fake_log);
}

TEST(CodexSettings, CommandLineAndConversationParameters) {
    struct Case {
        const char* profile;  // the "CODEX" record
        std::string command;
        // Compared as text, so the order of the keys and the presence of null fields count too.
        std::string params;   // without "cwd"
        bool auto_approve;
    };
    // With nothing set the policy is on-failure and the sandbox workspace-write. A sandbox of
    // danger-full-access alone turns the policy to never, auto means workspace-write, and
    // unless-trusted is sent as untrusted. Reasoning options go into config, which stays null when
    // the summary format is none. The keys developerInstructions and compactPrompt are left out
    // when unset, while other unset fields are sent as null.
    const Case cases[] = {
        {R"({})", "npx -y @openai/codex@0.63.0 app-server",
         R"({"model":null,"modelProvider":null,"profile":null,"approvalPolicy":"on-failure","sandbox":"workspace-write","config":null,"baseInstructions":null,"includeApplyPatchTool":null})",
         false},
        {R"({"model":"gpt-5.1","sandbox":"danger-full-access"})", "npx -y @openai/codex@0.63.0 app-server",
         R"({"model":"gpt-5.1","modelProvider":null,"profile":null,"approvalPolicy":"never","sandbox":"danger-full-access","config":null,"baseInstructions":null,"includeApplyPatchTool":null})",
         true},
        {R"({"ask_for_approval":"unless-trusted","sandbox":"auto","oss":false,"model_reasoning_summary_format":"none"})",
         "npx -y @openai/codex@0.63.0 app-server",
         R"({"model":null,"modelProvider":null,"profile":null,"approvalPolicy":"untrusted","sandbox":"workspace-write","config":null,"baseInstructions":null,"includeApplyPatchTool":null})",
         false},
        {R"({"base_command_override":"codex","oss":true,"additional_params":["-c","x=1"],"model_reasoning_effort":"high","model_reasoning_summary_format":"experimental","developer_instructions":"d","compact_prompt":"c","include_apply_patch_tool":true,"sandbox":"read-only","ask_for_approval":"never"})",
         "codex app-server --oss -c x=1",
         R"({"model":null,"modelProvider":null,"profile":null,"approvalPolicy":"never","sandbox":"read-only","config":{"model_reasoning_effort":"high","model_reasoning_summary_format":"experimental"},"baseInstructions":null,"developerInstructions":"d","compactPrompt":"c","includeApplyPatchTool":true})",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        const Codex s = utils::json::from_text<Codex>(c.profile);
        EXPECT_EQ(s.build_command_builder().build_initial(), c.command);
        // A follow-up uses the same command line, because the session to resume is named in a
        // request on the wire and not in an argument.
        EXPECT_EQ(s.build_command_builder().build_follow_up({}), c.command);
        Json params = s.build_new_conversation_params("/w");
        EXPECT_EQ(params["cwd"], "/w");
        // Checked on its own above and then removed, so the table does not have to repeat the
        // directory.
        params.erase("cwd");
        EXPECT_EQ(utils::json::to_compact(params), c.params);
        // Auto approval follows from the effective policy and not from the raw setting: the second
        // case sets no ask_for_approval and still expects true.
        EXPECT_EQ(s.effective_approval_policy() == AskForApproval::Never, c.auto_approve);
    }
}

}  // namespace
}  // namespace orvanta::executors::codex
