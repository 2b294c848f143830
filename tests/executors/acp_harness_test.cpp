// The ACP harness against a stand-in agent built on the protocol's own SDK (installed
// into .cache by scripts/setup): what the harness sends, the lines it writes, the
// session history it keeps, and how each kind of failure ends the run.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "executors/command.hpp"
#include "executors/error.hpp"
#include "executors/agents/acp/events.hpp"
#include "executors/agents/acp/harness.hpp"
#include "executors/agents/acp/session.hpp"
#include "executors/agents/gemini.hpp"
#include "executors/agents/qwen.hpp"
#include "support.hpp"
#include "utils/shell.hpp"
#include "utils/uuid.hpp"

namespace orvanta::executors::acp {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using utils::approvals::ApprovalStatus;

// Runs the harness against a Node script started as a real child process and checks both ends of
// the exchange. FAKE_ACP_MODE picks the script's behaviour, turn() drives one run to its finish
// signal, and the results are read from two places: the events on the process's output and the
// messages the script logs to the file named by FAKE_ACP_LOG. That log belongs to the whole test,
// so a test that looks up the first message of a later turn removes it beforehand. The last test
// does without the script and checks how a failed start cleans up its child.
const fs::path kRepo = fs::path(ORVANTA_SOURCE_DIR);
const fs::path kSdk = kRepo / ".cache" / "npm" / "acp-sdk" / "node_modules" / "@agentclientprotocol" / "sdk" / "dist" / "acp.js";
const fs::path kAgent = fs::path(ORVANTA_SOURCE_DIR) / "tests" / "executors" / "data" / "acp" / "fake_acp_agent.mjs";

// Blank lines are skipped; each other line has to be a complete JSON value by itself.
std::vector<Json> json_lines(const std::string& text) {
    std::vector<Json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(Json::parse(line));
    return out;
}

// Compares as plain JSON: the agent's SDK writes members in an order of its own.
nlohmann::json plain(const Json& j) { return nlohmann::json::parse(j.dump()); }

// A file that cannot be opened reads as an empty string, not as an error. agent_messages relies on
// this while the script has not yet written its log.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives every request the same fixed answer at once and notes it as "name|id". The mutex is needed
// because requests arrive on the fixture's io threads while the test thread reads the notes.
class RecordingApprovals final : public ExecutorApprovalService {
public:
    explicit RecordingApprovals(ApprovalStatus answer) : answer_(std::move(answer)) {}
    asio::awaitable<ApprovalStatus> request_tool_approval(std::string tool_name, Json, std::string id) override {
        // Holding a plain lock in a coroutine works here because there is no co_await under it, so
        // the thread that locks is the thread that unlocks.
        std::lock_guard lock(mu_);
        asked_.push_back(tool_name + "|" + id);
        co_return answer_;
    }
    std::vector<std::string> asked() {
        std::lock_guard lock(mu_);
        return asked_;
    }

private:
    std::mutex mu_;
    std::vector<std::string> asked_;
    ApprovalStatus answer_;
};

struct Turn {
    std::vector<Json> lines;  // the process's standard output, one event per line
    std::optional<ExecutorExitResult> result;
};

// Two threads run io_ while the test body blocks on a future in its own thread, so coroutines make
// progress during that wait. A test can therefore call turn() like an ordinary function.
class AcpHarnessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip returns before any thread is started. GoogleTest still calls TearDown, which then
        // finds threads_ empty and joins nothing.
        if (!fs::exists(kSdk)) GTEST_SKIP() << "@agentclientprotocol/sdk is not installed in .cache (scripts/setup)";
        if (!utils::shell::find_in_path("node")) GTEST_SKIP() << "node is not installed";
        ::setenv("ACP_SDK", kSdk.c_str(), 1);
        ::setenv("FAKE_ACP_LOG", agent_log().c_str(), 1);
        fs::create_directories(worktree());
        threads_.emplace_back([this] { io_.run(); });
        threads_.emplace_back([this] { io_.run(); });
    }
    void TearDown() override {
        // The guard has to go before the joins: while it exists, io_.run() does not return even
        // when idle, and join would wait forever.
        work_.reset();
        for (auto& t : threads_) t.join();
    }

    fs::path agent_log() const { return env_.root() / "agent.jsonl"; }
    fs::path worktree() const { return env_.root() / "wt"; }
    fs::path history_dir() const { return env_.home() / ".orvanta" / "gemini_sessions"; }
    // Reads the log afresh on each call, so it can be polled during a run. Beside protocol methods
    // the log has records of the script's own, such as "env" and "permission_answer", found in the
    // same way. The params come back in the order they were logged.
    std::vector<Json> agent_messages(const std::string& method) const {
        std::vector<Json> out;
        for (auto& m : json_lines(read_file(agent_log())))
            if (m["method"] == method) out.push_back(m["params"]);
        return out;
    }

    AcpRun run_of(std::string prompt, std::optional<std::string> resume = std::nullopt,
                  std::shared_ptr<ExecutorApprovalService> approvals = nullptr) const {
        // Set so that the first test can show it is withheld: the script reports OV_TASK_ID as
        // null there.
        ExecutionEnv env;
        env.insert("OV_TASK_ID", "not-for-acp-agents");
        return AcpRun{worktree(), std::move(prompt), "node " + executors::shell_word(kAgent.string()), std::move(resume),
                      std::move(approvals), std::move(env)};
    }

    // Runs one turn to its finish signal, then ends the group as the container does.
    Turn turn(const std::string& mode, AcpRun run, std::optional<std::string> auth = std::nullopt,
              bool interrupt = false) {
        ::setenv("FAKE_ACP_MODE", mode.c_str(), 1);
        AcpAgentHarness harness{"gemini_sessions", std::move(auth)};
        auto op = [this, harness, run = std::move(run), interrupt]() mutable -> asio::awaitable<Turn> {
            SpawnedProcess spawned = co_await spawn(harness, std::move(run));
            auto out = spawned.group_child.take_stdout();
            if (interrupt) {
                asio::steady_timer timer(co_await asio::this_coro::executor);
                // Waits until the script has logged the prompt, looking every 50 ms, so that the
                // interrupt meets a turn in progress and not a session still being set up.
                while (agent_messages("session/prompt").empty()) {
                    timer.expires_after(50ms);
                    co_await timer.async_wait(asio::use_awaitable);
                }
                spawned.interrupt_request->send(InterruptRequest{});
            }
            Turn t;
            t.result = co_await spawned.finish_signal->receive();
            (void)co_await spawned.group_child.kill();
            // Read only after the group is killed: the output is then collected in one piece up to
            // its end, which a still running agent would hold off.
            const std::string raw = co_await testing::read_all(*out);
            t.lines = json_lines(raw);
            co_return t;
        };
        // The closure is moved into co_spawn, which keeps it until the coroutine ends. The
        // coroutine uses the captured run and harness from the closure, so they have to live that
        // long.
        auto fut = asio::co_spawn(io_, std::move(op), asio::use_future);
        if (fut.wait_for(60s) != std::future_status::ready) throw std::runtime_error("turn did not finish");
        return fut.get();
    }

    // Declared first and so destroyed last, after io_ and any handlers it still holds. work_
    // follows io_ because it is made from it.
    testing::AgentEnv env_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
};

// An event is an object whose first key names its kind: {"User":"say hello"} gives "User".
std::vector<std::string> kinds_of(const Turn& t) {
    std::vector<std::string> out;
    for (const auto& l : t.lines) out.push_back(l.begin().key());
    return out;
}

TEST_F(AcpHarnessTest, TurnAndFollowUpSendTheProtocolAndKeepTheHistory) {
    const Turn first = turn("turn", run_of("say hello"));
    ASSERT_EQ(first.result, ExecutorExitResult::Success);
    EXPECT_EQ(kinds_of(first), (std::vector<std::string>{"SessionStart", "User", "Message", "Message", "Thought",
                                                          "ToolCall", "RequestPermission", "ToolUpdate", "Plan",
                                                          "Other", "Message", "Done"}));
    EXPECT_EQ(first.lines[0]["SessionStart"], "fake-session-1");
    EXPECT_EQ(first.lines[1]["User"], "say hello");
    // The value is itself JSON text, so the quotes around end_turn are part of the string.
    EXPECT_EQ(first.lines.back()["Done"], "\"end_turn\"");
    // The tool call is kept without its update tag and without its defaults.
    EXPECT_EQ(first.lines[5]["ToolCall"],
              Json::parse(R"j({"toolCallId":"run_shell_command-1","title":"ls -la (list the folder)","kind":"execute"})j"));

    EXPECT_EQ(plain(agent_messages("initialize").at(0)),
              nlohmann::json::parse(R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false}})"));
    EXPECT_EQ(plain(agent_messages("env").at(0)), nlohmann::json::parse(R"({"NODE_NO_WARNINGS":"1","OV_TASK_ID":null})"));
    const Json created = agent_messages("session/new").at(0);
    EXPECT_EQ(created["cwd"], worktree().string());
    EXPECT_EQ(created["mcpServers"], Json::array());
    // A new session carries no _meta; the follow-up below uses that member to hand over the
    // history.
    EXPECT_FALSE(created.contains("_meta"));
    EXPECT_EQ(plain(agent_messages("session/prompt").at(0)["prompt"]),
              nlohmann::json::parse(R"([{"type":"text","text":"say hello"}])"));
    // The harness declared readTextFile as false in initialize, and a script that calls it all the
    // same gets a JSON-RPC error back while the turn still succeeds.
    EXPECT_EQ(plain(agent_messages("readTextFile").at(0)), nlohmann::json::parse(R"({"code":-32601,"message":"Method not found"})"));
    // Without an approval service the most lasting approval is chosen.
    EXPECT_EQ(agent_messages("permission_answer").at(0)["outcome"]["optionId"], "always");

    const fs::path history = history_dir() / "fake-session-1.jsonl";
    const std::string stored = read_file(history);
    // The user's prompt comes first, then the assistant's text in the pieces it arrived in, "Hel"
    // being the first. The session id is only in the file's name, not in its lines.
    EXPECT_TRUE(stored.starts_with("{\"user\":\"say hello\"}\n{\"assistant\":\"Hel\"}\n")) << stored;
    EXPECT_EQ(stored.find("SessionStart"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(history.c_str(), &st), 0);
    // The mask leaves only the permission bits: the history file and its directory are open to
    // their owner alone, since they hold whole conversations.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(history_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Without this, at(0) below would find the first turn's messages again.
    fs::remove(agent_log());
    const Turn next = turn("turn", run_of("and now", "fake-session-1"));
    ASSERT_EQ(next.result, ExecutorExitResult::Success);
    // A follow-up is given a fresh Uuid as its history id and not the id it resumes, which is what
    // lets it have a file of its own.
    const std::string history_id = next.lines.at(0)["SessionStart"];
    EXPECT_TRUE(utils::Uuid::parse(history_id)) << history_id;
    EXPECT_EQ(next.lines.at(1)["User"], "and now");
    // The stored history goes out twice, unchanged: here as metadata of the new session, and again
    // inside the prompt's text, between the resume heading and the current request.
    EXPECT_EQ(agent_messages("session/new").at(0)["_meta"]["history_jsonl"], stored);
    const std::string sent = agent_messages("session/prompt").at(0)["prompt"][0]["text"];
    EXPECT_TRUE(sent.starts_with("RESUME CONTEXT FOR CONTINUING TASK\n")) << sent;
    EXPECT_NE(sent.find(stored + "\n\n=== CURRENT REQUEST ===\nand now\n\n"), std::string::npos);
    const std::string forked = read_file(history_dir() / (history_id + ".jsonl"));
    // The new file starts as a copy of the old one, followed by the new prompt, and the old file
    // stays byte for byte the same. Resuming the first session again would thus start from the
    // same history.
    EXPECT_TRUE(forked.starts_with(stored + "{\"user\":\"and now\"}\n")) << forked;
    EXPECT_EQ(read_file(history), stored);
}

TEST_F(AcpHarnessTest, PermissionRequestsGoToTheApprovalService) {
    struct Case {
        ApprovalStatus answer;
        std::string option;
        std::string tool_status;
        Json answer_line;
    };
    // Each case follows one answer through: the option sent to the agent, the status of the tool
    // afterwards, and the logged answer. An approval picks "once" and not the lasting "always". A
    // timeout refuses like a denial but keeps its own status in the log.
    const std::vector<Case> cases = {
        {ApprovalStatus::approved(), "once", "completed", Json::parse(R"({"status":"approved"})")},
        {ApprovalStatus::denied("not now"), "no", "failed", Json::parse(R"({"status":"denied","reason":"not now"})")},
        {ApprovalStatus::timed_out(), "no", "failed", Json::parse(R"({"status":"timed_out"})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option + " " + c.tool_status);
        fs::remove(agent_log());
        auto approvals = std::make_shared<RecordingApprovals>(c.answer);
        const Turn t = turn("turn", run_of("hi", std::nullopt, approvals));
        ASSERT_EQ(t.result, ExecutorExitResult::Success);
        EXPECT_EQ(approvals->asked(), (std::vector<std::string>{"ls -la (list the folder)|run_shell_command-1"}));
        EXPECT_EQ(agent_messages("permission_answer").at(0)["outcome"]["optionId"], c.option);
        // The answer is in the stored log, before what the agent did with it.
        const Json answered = t.lines.at(7)["ApprovalResponse"];
        EXPECT_EQ(answered["toolCallId"], "run_shell_command-1");
        EXPECT_EQ(answered["toolName"], "ls -la (list the folder)");
        EXPECT_EQ(plain(answered["status"]), plain(c.answer_line));
        // One place later than in a run without a service. There ToolUpdate follows
        // RequestPermission at index 7; here ApprovalResponse takes 7 and moves it to 8.
        EXPECT_EQ(t.lines.at(8)["ToolUpdate"]["status"], c.tool_status);
    }
}

// The agents ask even in yolo mode: a yolo profile answers at once, without the user;
// any other profile asks the user.
TEST_F(AcpHarnessTest, OnlyAYoloProfileAnswersPermissionRequestsItself) {
    struct Case {
        std::string agent;
        std::optional<bool> yolo;
        bool asks_the_user;
        std::string option;
    };
    // The option tells who answered: "always" comes from the profile itself, "once" from the
    // approval service. An unset yolo counts as false.
    const std::vector<Case> cases = {
        {"gemini", true, false, "always"}, {"gemini", false, true, "once"}, {"gemini", std::nullopt, true, "once"},
        {"qwen", true, false, "always"},   {"qwen", false, true, "once"},   {"qwen", std::nullopt, true, "once"},
    };
    const std::string command = "node " + executors::shell_word(kAgent.string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.agent + " yolo " + (c.yolo ? std::to_string(*c.yolo) : "unset"));
        fs::remove(agent_log());
        ::setenv("FAKE_ACP_MODE", "turn", 1);
        auto approvals = std::make_shared<RecordingApprovals>(ApprovalStatus::approved());
        auto op = [&]() -> asio::awaitable<Turn> {
            // Filled in either branch and used after it. The agent object ends with its branch
            // while the process runs on, so the run may not lean on g or q once spawn has
            // returned.
            std::optional<SpawnedProcess> spawned;
            if (c.agent == "gemini") {
                Gemini g;
                g.yolo = c.yolo;
                g.base_command_override = command;
                g.attach_approval_service(approvals);
                auto starting = g.spawn(worktree(), "hi", ExecutionEnv{});
                spawned.emplace(co_await std::move(starting));
            } else {
                QwenCode q;
                q.yolo = c.yolo;
                q.base_command_override = command;
                q.attach_approval_service(approvals);
                auto starting = q.spawn(worktree(), "hi", ExecutionEnv{});
                spawned.emplace(co_await std::move(starting));
            }
            Turn t;
            t.result = co_await spawned->finish_signal->receive();
            (void)co_await spawned->group_child.kill();
            co_return t;
        };
        auto fut = asio::co_spawn(io_, op, asio::use_future);
        ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(fut.get().result, ExecutorExitResult::Success);
        // The service is attached in every case, so a count of zero shows that a yolo profile
        // passes it by, not that there was nobody to ask.
        EXPECT_EQ(approvals->asked().size(), c.asks_the_user ? 1u : 0u);
        EXPECT_EQ(agent_messages("permission_answer").at(0)["outcome"]["optionId"], c.option);
    }
}

TEST_F(AcpHarnessTest, FailuresEndTheRunFailedWithTheAgentsText) {
    struct Case {
        std::string mode;
        std::optional<std::string> auth;
        std::optional<ExecutorExitResult> result;
        std::vector<std::string> kinds;
        std::string error;  // the Error line's text
    };
    // How far the run got shows in the kinds: a refused sign-in leaves only the Error line, while
    // a failing prompt comes after SessionStart and User. Naming a method that does not help ends
    // just like naming none. In the last case the error's details follow its message as indented
    // JSON.
    const std::vector<Case> cases = {
        {"auth_only", std::nullopt, ExecutorExitResult::Failure, {"Error"}, "Authentication required"},
        {"auth_only", "other-method", ExecutorExitResult::Failure, {"Error"}, "Authentication required"},
        {"prompt_error", std::nullopt, ExecutorExitResult::Failure, {"SessionStart", "User", "Error"},
         "Internal error: {\n  \"details\": \"the model is gone\"\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const Turn t = turn(c.mode, run_of("hi"), c.auth);
        EXPECT_EQ(t.result, c.result);
        EXPECT_EQ(kinds_of(t), c.kinds);
        EXPECT_EQ(t.lines.back()["Error"], c.error);
    }

    // With the agent's own method offered and named, the harness signs in and goes on.
    fs::remove(agent_log());
    const Turn signed_in = turn("auth", run_of("hi"), "key-method");
    EXPECT_EQ(signed_in.result, ExecutorExitResult::Success);
    EXPECT_EQ(agent_messages("authenticate").at(0)["methodId"], "key-method");
    // Two requests for a session in one run: signing in does not replace the request, it is made
    // again.
    EXPECT_EQ(agent_messages("session/new").size(), 2u);
    EXPECT_EQ(signed_in.lines.back()["Done"], "\"end_turn\"");
}

TEST_F(AcpHarnessTest, AnAgentSessionIdThatIsNoFileNameGetsAHistoryIdOfOurOwn) {
    const Turn t = turn("bad_session_id", run_of("hi"));
    ASSERT_EQ(t.result, ExecutorExitResult::Success);
    const std::string id = t.lines.at(0)["SessionStart"];
    EXPECT_TRUE(utils::Uuid::parse(id)) << id;
    EXPECT_TRUE(fs::exists(history_dir() / (id + ".jsonl")));
    // Used as a file name, "../../outside" would climb from .orvanta/gemini_sessions to the home
    // directory and create outside.jsonl there. The next check covers a climb of only one level.
    EXPECT_FALSE(fs::exists(env_.home() / "outside.jsonl"));
    EXPECT_FALSE(fs::exists(env_.home() / ".orvanta" / "outside.jsonl"));
    // The agent's own id still drives the turn.
    EXPECT_EQ(agent_messages("session/prompt").at(0)["sessionId"], "../../outside");
}

TEST_F(AcpHarnessTest, AStopCancelsTheSessionAndLeavesNoErrorLine) {
    const Turn t = turn("wait", run_of("long job"), std::nullopt, true);
    // A turn stopped on request counts as a success: the agent ends it by itself with "cancelled"
    // as the reason, and the closing line is an ordinary Done.
    EXPECT_EQ(t.result, ExecutorExitResult::Success);
    ASSERT_FALSE(agent_messages("session/cancel").empty());
    EXPECT_EQ(agent_messages("session/cancel").at(0)["sessionId"], "fake-session-1");
    EXPECT_EQ(kinds_of(t), (std::vector<std::string>{"SessionStart", "User", "Message", "Done"}));
    EXPECT_EQ(t.lines.back()["Done"], "\"cancelled\"");
}

TEST(AcpBootstrap, AFailedBootstrapStopsTheChildsGroup) {
    testing::AgentEnv env;
    asio::io_context io;
    // One sleep runs in the background and one in the foreground, so the group holds more than its
    // leader, and stopping the leader alone would leave a process behind.
    utils::process::Command cmd = utils::shell::get_shell_command("sleep 30 & sleep 30");
    auto child = spawn_process_group(io.get_executor(), cmd, StdinMode::Piped);
    // Noted now because child is moved into the bootstrap below. The child leads its own group, so
    // its pid is also the group's id.
    const pid_t group = child.id();
    (void)child.take_stdout();
    // With the child's output already taken, the bootstrap finds none and fails before any
    // protocol message; the command "true" in the run is not what is being tested.
    AcpAgentHarness harness{"gemini_sessions", std::nullopt};
    AcpRun run{env.root(), "hi", "true", std::nullopt, nullptr, {}};
    std::string error;
    try {
        // The child is handed over by move, so on failure the bootstrap is the one that has to
        // stop it; the test keeps only the pid.
        testing::run(io, bootstrap_acp_connection(harness, std::move(run), std::move(child)));
    } catch (const ExecutorError& e) {
        error = e.what();
    }
    EXPECT_NE(error.find("Child process has no stdout"), std::string::npos) << error;
    // The leader is reaped and its group signalled: nothing of the group is left to signal.
    EXPECT_EQ(::kill(group, 0), -1);
}

}  // namespace
}  // namespace orvanta::executors::acp
