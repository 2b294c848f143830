#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "executors/agents/claude/executor.hpp"
#include "executors/agents/claude/protocol.hpp"
#include "executors/logs/patch.hpp"
#include "support.hpp"
#include "utils/async_test_util.hpp"
#include "utils/json/writer.hpp"
#include "utils/env.hpp"
#include "utils/port_file.hpp"

namespace orvanta::executors::claude {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using utils::approvals::ApprovalStatus;
using utils::msg_store::MsgStore;

// Absolute, since the child runs in a worktree of its own (and __FILE__ may be relative).
const fs::path kData = fs::path(ORVANTA_TEST_DATA).parent_path() / "executors" / "data" / "claude";
const fs::path kFake = kData / "fake_claude.py";

// Records what it is asked and answers with a fixed status.
class RecordingApprovals final : public ExecutorApprovalService {
public:
    explicit RecordingApprovals(ApprovalStatus answer) : answer_(std::move(answer)) {}
    asio::awaitable<ApprovalStatus> request_tool_approval(std::string tool_name, Json tool_input,
                                                          std::string tool_call_id) override {
        std::lock_guard lock(mu_);
        asked.push_back(tool_name + " " + utils::json::to_compact(tool_input) + " " + tool_call_id);
        co_return answer_;
    }
    std::mutex mu_;
    std::vector<std::string> asked;

private:
    ApprovalStatus answer_;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

bool has_line(const std::vector<std::string>& lines, std::string_view needle) {
    for (const auto& l : lines)
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

struct TurnResult {
    std::string raw;
    std::optional<ExitStatus> status;
};

// Plays the framework's part: starts the run, reads the captured output to its end and
// waits for the child.
asio::awaitable<TurnResult> run_turn(asio::awaitable<SpawnedProcess> start, bool keep_interrupt = true) {
    SpawnedProcess spawned = co_await std::move(start);
    if (!keep_interrupt) spawned.interrupt_request.reset();
    auto out = spawned.group_child.take_stdout();
    TurnResult run;
    run.raw = co_await testing::read_all(*out);
    run.status = co_await spawned.group_child.wait_for(10s);
    co_return run;
}

class ClaudeExecutor : public ::testing::Test {
protected:
    ClaudeExecutor() {
        workdir = env.root() / "worktree";
        fs::create_directories(workdir);
        fake_log = env.root() / "fake.log";
        exec_env.insert("FAKE_CLAUDE_LOG", fake_log.string());
        utils::port_file::write_port_file_sync(4321);
        settings.base_command_override = "/usr/bin/python3 " + shell_word(kFake.string());
    }

    std::vector<std::string> fake_lines() const { return lines_of(orvanta::testing::read_file(fake_log)); }

    testing::AgentEnv env;
    fs::path workdir;
    fs::path fake_log;
    ExecutionEnv exec_env;
    ClaudeCode settings;
    asio::io_context io;
};

TEST_F(ClaudeExecutor, TurnAndFollowUpThroughTheControlProtocol) {
    auto approvals = std::make_shared<RecordingApprovals>(ApprovalStatus::approved());
    settings.attach_approval_service(approvals);

    const TurnResult first = orvanta::testing::run_async(io, run_turn(spawn(settings, workdir, "Say \"hi\"\nplease", exec_env)), 30s);
    ASSERT_TRUE(first.status);
    EXPECT_TRUE(first.status->success());

    // What the child received, in order.
    const auto fake = fake_lines();
    ASSERT_GE(fake.size(), 4u);
    EXPECT_NE(fake[0].find("--permission-prompt-tool=stdio"), std::string::npos);
    EXPECT_NE(fake[0].find("--output-format=stream-json"), std::string::npos);
    EXPECT_NE(fake[1].find(R"("subtype": "initialize", "hooks": {"PreToolUse")"), std::string::npos);
    EXPECT_NE(fake[2].find(R"("subtype": "set_permission_mode", "mode": "default")"), std::string::npos);
    EXPECT_NE(fake[3].find(R"({"type": "user", "message": {"role": "user", "content": "Say \"hi\"\nplease"}})"),
              std::string::npos);
    EXPECT_TRUE(has_line(fake, R"("permissionDecision": "ask", "permissionDecisionReason": "Forwarding to canusetool service")"));
    EXPECT_TRUE(has_line(fake, R"({"permission_answer": {"subtype": "success", "request_id": "perm-1", "response": {"behavior": "allow", "updatedInput": {"file_path": "a.txt", "content": "x"}}}})"));
    // A request of an unknown subtype is answered, so the child does not wait for ever.
    EXPECT_TRUE(has_line(fake, R"({"odd_answer": {"subtype": "error", "request_id": "odd-1", "error": "Unsupported control request"}})"));
    EXPECT_FALSE(has_line(fake, "interrupt"));
    EXPECT_EQ(approvals->asked, std::vector<std::string>{R"(Write {"file_path":"a.txt","content":"x"} toolu_write)"});

    // The raw log: the child's records (an invalid byte replaced), the approval record,
    // a control line the peer does not take (the child's cancel) as it came, the result
    // line, and nothing of the answers or after the result.
    const auto raw = lines_of(first.raw);
    EXPECT_TRUE(has_line(raw, "bad \xef\xbf\xbd byte"));
    EXPECT_TRUE(has_line(raw, R"({"type":"approval_response","call_id":"toolu_write","tool_name":"Write","approval_status":{"status":"approved"}})"));
    EXPECT_TRUE(has_line(raw, R"("type":"result")"));
    EXPECT_FALSE(has_line(raw, "control_response"));
    EXPECT_TRUE(has_line(raw, R"({"type":"control_cancel_request","request_id":"perm-2"})"));
    EXPECT_FALSE(has_line(raw, "after result"));
    EXPECT_TRUE(raw.back().find(R"("type":"result")") != std::string::npos);

    // The conversation ends by itself at the end marker.
    auto store = std::make_shared<MsgStore>();
    store->push(utils::log_msg::Stdout{first.raw});
    store->push_finished();
    normalize_logs(io.get_executor(), store, workdir);
    io.restart();
    io.run_for(10s);
    ASSERT_TRUE(io.stopped());
    std::string session;
    std::vector<std::string> contents;
    for (const auto& m : store->get_history()) {
        if (const auto* s = m.get_if<utils::log_msg::SessionId>()) session = s->id;
        if (const auto* p = m.get_if<utils::log_msg::JsonPatch>())
            if (auto e = logs::extract_normalized_entry_from_patch(p->patch)) contents.push_back(e->second.content);
    }
    EXPECT_EQ(session, "sess-new");
    EXPECT_TRUE(has_line(contents, "bad \xef\xbf\xbd byte"));
    EXPECT_TRUE(has_line(contents, "`a.txt`"));
    EXPECT_TRUE(has_line(contents, "Prompt was: Say \"hi\""));

    // The follow-up forks the stored session.
    fs::remove(fake_log);
    const TurnResult second =
        orvanta::testing::run_async(io, run_turn(spawn_follow_up(settings, workdir, "next", session, exec_env), false), 30s);
    ASSERT_TRUE(second.status);
    EXPECT_TRUE(second.status->success());
    const auto fake2 = fake_lines();
    ASSERT_FALSE(fake2.empty());
    EXPECT_NE(fake2[0].find(R"("--fork-session", "--resume", "sess-new"])"), std::string::npos);
    EXPECT_TRUE(has_line(lines_of(second.raw), "forked-from-sess-new"));
    // Letting go of the interrupt sender unsent still interrupts, once, after the start-up.
    std::size_t interrupts = 0;
    std::size_t prompt_at = 0;
    std::size_t interrupt_at = 0;
    for (std::size_t i = 0; i < fake2.size(); ++i) {
        if (fake2[i].find(R"("request": {"subtype": "interrupt"})") != std::string::npos) {
            ++interrupts;
            interrupt_at = i;
        }
        if (fake2[i].find(R"({"type": "user", "message": {"role": "user", "content": "next"}})") != std::string::npos)
            prompt_at = i;
    }
    EXPECT_EQ(interrupts, 1u);
    EXPECT_GT(interrupt_at, prompt_at);
}

// A line nested deeper than any record would overflow the stack if it were read as a
// value; it is kept as text, of whatever kind it claims to be, and reading goes on.
TEST_F(ClaudeExecutor, LinesNestedTooDeepAreKeptAsText) {
    exec_env.insert("FAKE_CLAUDE_DEEP_LINE", "60000");
    const TurnResult run = orvanta::testing::run_async(io, run_turn(spawn(settings, workdir, "deep", exec_env)), 30s);
    ASSERT_TRUE(run.status);
    EXPECT_TRUE(run.status->success());
    const auto raw = lines_of(run.raw);
    std::vector<std::string> deep;
    for (const auto& l : raw)
        if (l.size() >= 120000) deep.push_back(l.substr(0, 24));
    EXPECT_EQ(deep, (std::vector<std::string>{R"({"type":"result","x":[[[)", R"({"type":"control_request)",
                                              R"({"type":"assistant","x":)", "[[[[[[[[[[[[[[[[[[[[[[[["}));
    EXPECT_TRUE(has_line(raw, "Prompt was: deep"));
    EXPECT_NE(raw.back().find(R"("type":"result")"), std::string::npos);
}

// A run that is to be restricted never goes on unrestricted: when the child refuses
// the permission mode, the prompt is not sent and the child's input is closed.
TEST_F(ClaudeExecutor, RefusedPermissionModeEndsTheTurn) {
    settings.plan = true;
    exec_env.insert("FAKE_CLAUDE_REFUSE_MODE", "1");
    const TurnResult run = orvanta::testing::run_async(io, run_turn(spawn(settings, workdir, "do it", exec_env)), 30s);
    ASSERT_TRUE(run.status);
    const auto fake = fake_lines();
    EXPECT_TRUE(has_line(fake, R"("mode": "plan")"));
    EXPECT_FALSE(has_line(fake, R"("type": "user")"));
    EXPECT_TRUE(has_line(fake, R"({"stdin": "closed"})"));
    EXPECT_TRUE(has_line(lines_of(run.raw), "Error: Failed to set permission mode to plan - mode not supported"));
}

// As root, Claude Code refuses to bypass its checks unless IS_SANDBOX is set and ends
// before it answers: the conversation says why and what to do, not just "no answer".
// A program that ends silent for another reason (missing: exit 127) is not told so.
TEST_F(ClaudeExecutor, ARefusalToRunAsRootSaysWhatToDo) {
    if (::geteuid() != 0) GTEST_SKIP() << "Claude Code refuses only a run as root";
    const fs::path refusing = env.root() / "refusing_claude.sh";
    orvanta::testing::write_file(
        refusing, "#!/bin/sh\necho '--dangerously-skip-permissions cannot be used with root/sudo privileges for "
                  "security reasons' >&2\nexit 1\n");
    fs::permissions(refusing, fs::perms::owner_all);
    const fs::path missing = env.root() / "no-such-claude";
    const std::optional<std::string> saved = utils::env::get("IS_SANDBOX");
    struct Case {
        bool approvals;
        std::optional<std::string> sandbox;
        bool refuses;  // else the program is missing
        bool hint;
    };
    // Unrestricted runs (approvals off) send `initialize` without waiting for its answer
    // unless the refusal is expected, so "no answer" is looked for with approvals only.
    for (const Case& c : {Case{true, std::nullopt, true, true}, Case{true, "1", true, false},
                          Case{false, std::nullopt, true, true}, Case{false, "1", true, false},
                          Case{true, std::nullopt, false, false}, Case{false, std::nullopt, false, false}}) {
        SCOPED_TRACE(std::string(c.approvals ? "approvals, " : "unrestricted, ") + c.sandbox.value_or("unset") +
                     (c.refuses ? ", refusing" : ", missing"));
        settings.base_command_override = shell_word((c.refuses ? refusing : missing).string());
        settings.approvals = c.approvals;
        // Without approvals, as the built-in profile runs it.
        settings.dangerously_skip_permissions = !c.approvals;
        ExecutionEnv run_env;
        if (c.sandbox) run_env.insert("IS_SANDBOX", *c.sandbox);
        ::unsetenv("IS_SANDBOX");
        const TurnResult run = orvanta::testing::run_async(io, run_turn(spawn(settings, workdir, "do it", run_env)), 30s);
        ASSERT_TRUE(run.status);
        const auto lines = lines_of(run.raw);
        EXPECT_EQ(has_line(lines, "Error: Failed to initialize - Claude Code ended without an answer: it refuses"),
                  c.hint)
            << run.raw;
        EXPECT_EQ(has_line(lines, "Set IS_SANDBOX=1 in the server's environment"), c.hint) << run.raw;
        if (c.approvals) {
            EXPECT_EQ(has_line(lines, "Error: Failed to initialize - no answer from Claude Code"), !c.hint) << run.raw;
        }
    }
    if (saved) ::setenv("IS_SANDBOX", saved->c_str(), 1);
}

// A child that ends before the first request is written closes its input first: the
// write fails, and that must read as "no answer", as when its output ends first, so
// that the refusal's hint above is shown whichever the child does first.
TEST(ClaudeProtocolPeer, ARequestToAChildThatClosedItsInputHasNoAnswer) {
    ignore_sigpipe();  // as the server does before it starts a child
    asio::io_context io;
    int to_child[2];
    int from_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(from_child), 0);
    ::close(to_child[0]);  // the child is gone: nothing reads what we write
    int log[2];
    ASSERT_EQ(::pipe(log), 0);
    auto writer = std::make_shared<LogWriter>(asio::posix::stream_descriptor(io, log[1]));
    auto client = std::make_shared<ClaudeAgentClient>(writer, nullptr, false);
    auto peer = ProtocolPeer::spawn(asio::posix::stream_descriptor(io, to_child[1]),
                                    asio::posix::stream_descriptor(io, from_child[0]), client, writer, std::nullopt);
    auto test = [&]() -> asio::awaitable<void> {
        const SDKControlRequestType init = InitializeRequest{std::nullopt};
        SDKControlRequestType request = init;
        const auto answer = co_await peer->request(std::move(request), 5s);
        EXPECT_FALSE(answer.has_value());
        ::close(from_child[1]);  // lets the reader end
    };
    orvanta::testing::run_async(io, test(), 10s);
    peer.reset();
    client.reset();
    writer.reset();
    io.run_for(100ms);
    ::close(log[0]);
}

// The entry that inject_mcp_config adds, as compact JSON, or the failure's text.
asio::awaitable<std::string> injected(ClaudeCode s, BackendPortCell& cell) {
    try {
        co_await inject_mcp_config(s, cell);
    } catch (const std::system_error& e) {
        co_return std::string("failed: ") + e.what();
    }
    EXPECT_EQ(s.injected_mcp_config.size(), 1u);
    if (s.injected_mcp_config.empty()) co_return std::string("no entry");
    const auto& [name, entry] = *s.injected_mcp_config.begin();
    EXPECT_EQ(name.size(), 12u) << name;
    EXPECT_TRUE(name.starts_with("orvanta-")) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 8), std::string::npos) << name;
    co_return utils::json::to_compact(entry);
}

TEST_F(ClaudeExecutor, MissingPortFileFailsTheStartUnlessAnEntryIsThere) {
    const fs::path port_file = utils::port_file::app_temp_dir("orvanta") / "orvanta.port";
    fs::remove(port_file);

    // Settings that carry an entry read no port: a missing file does not matter.
    BackendPortCell cell;
    ClaudeCode with_entry = settings;
    with_entry.injected_mcp_config = McpServerMap{{"mine", Json::object()}};
    orvanta::testing::run_async(io, [](ClaudeCode s, BackendPortCell& c) -> asio::awaitable<void> {
        co_await inject_mcp_config(s, c);
        EXPECT_EQ(s.injected_mcp_config, (McpServerMap{{"mine", Json::object()}}));
    }(with_entry, cell));

    // Without an entry the port must be learned; a failed read leaves the cell empty,
    // so a later start reads again, and the first good read holds for the process.
    struct Step {
        std::optional<std::string> file;  // none: no port file
        std::string expected;             // the entry, or the start of the failure
    };
    const std::string entry_4321 = R"({"type":"http","url":"http://127.0.0.1:4321/mcp","headers":{}})";
    const Step steps[] = {
        {std::nullopt, "failed: "},
        {"not a port", "failed: invalid port"},
        {"70000", "failed: invalid port"},
        {"4321", entry_4321},
        {"5555", entry_4321},
        {std::nullopt, entry_4321},
    };
    for (const auto& step : steps) {
        fs::remove(port_file);
        if (step.file) orvanta::testing::write_file(port_file, *step.file);
        const std::string got = orvanta::testing::run_async(io, injected(settings, cell));
        EXPECT_TRUE(got.starts_with(step.expected)) << "file " << step.file.value_or("(none)") << ": " << got;
    }
}

struct ModeCase {
    bool plan, approvals, skip, service;
    PermissionMode mode;
    std::string hooks;  // "plan", "approvals" or ""
};

TEST(ClaudeSettings, PermissionModeAndHooks) {
    const ModeCase cases[] = {
        {false, false, false, true, PermissionMode::Default, "approvals"},
        {true, true, false, true, PermissionMode::Plan, "plan"},
        {false, false, false, false, PermissionMode::BypassPermissions, ""},
        {false, false, true, true, PermissionMode::BypassPermissions, ""},
        {false, true, false, false, PermissionMode::Default, "approvals"},
    };
    for (const auto& c : cases) {
        ClaudeCode s;
        if (c.plan) s.plan = true;
        if (c.approvals) s.approvals = true;
        if (c.skip) s.dangerously_skip_permissions = true;
        if (c.service) s.attach_approval_service(std::make_shared<testing::ApproveAll>());
        EXPECT_EQ(permission_mode(s), c.mode);
        const auto hooks = get_hooks(s);
        if (c.hooks.empty()) {
            EXPECT_FALSE(hooks);
        } else {
            EXPECT_EQ(hooks, c.hooks == "plan" ? plan_hooks() : approvals_hooks());
        }
    }
}

}  // namespace
}  // namespace orvanta::executors::claude
