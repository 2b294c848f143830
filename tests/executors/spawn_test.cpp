/*
 * Starts real processes through the executors' spawn functions and checks what reaches them, what
 * comes back and how they end. The process tests run as coroutines on an io_context and leave
 * their results in locals outside, because the ASSERT macros use a plain return, which a coroutine
 * can't contain. Output is read before the exit status is asked for, and signals are sent only
 * once a child has reported that it is up. The command line test runs fake agents that report
 * their arguments, and the closing tests cover refused actions and the cleaning of prompts along a
 * chain of actions.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/wait.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "executors/action_spawn.hpp"
#include "executors/error.hpp"
#include "executors/agents/coding_agent.hpp"
#include "executors/profile.hpp"
#include "support.hpp"
#include "utils/json/record.hpp"
#include "utils/msg_store.hpp"
#include "utils/prompt.hpp"
#include "utils/shell.hpp"
#include "support/wait.hpp"

namespace orvanta::executors {
namespace {

namespace fs = std::filesystem;
namespace json = utils::json;
using namespace boost::asio::experimental::awaitable_operators;
using testing::AgentEnv;
using testing::asio::awaitable;
using utils::msg_store::MsgStore;

// Moves everything the pipe yields into the store as messages of one kind.
template <class Kind>
awaitable<void> forward(std::optional<ProcessGroupChild::Pipe>& pipe, std::shared_ptr<MsgStore> store) {
    // Part of the coroutine's frame, so it stays valid while a read is pending. Each chunk is
    // copied out before the next read overwrites it.
    char buf[4096];
    for (;;) {
        boost::system::error_code ec;
        // The end of the pipe arrives as an error code; redirecting it into `ec` keeps a normal
        // end from being thrown as an exception.
        const std::size_t n = co_await pipe->async_read_some(boost::asio::buffer(buf),
                                                             boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        // Bytes are stored before the error is looked at, so a last chunk that comes together with
        // one isn't lost.
        if (n) store->push(utils::log_msg::LogMsg(Kind{std::string(buf, n)}));
        if (ec) co_return;
    }
}

// Joins the texts of one kind in the order they were pushed. Where the chunks were cut depends on
// the timing of the reads, so tests compare the joined text only.
template <class Kind>
std::string joined(const MsgStore& store) {
    std::string out;
    for (const auto& m : store.get_history())
        if (auto* k = m.template get_if<Kind>()) out += k->text;
    return out;
}

ExecutorAction script_action(std::string script) {
    return ExecutorAction(ScriptRequest{std::move(script), ScriptRequestLanguage::Bash, ScriptContext::SetupScript});
}

// Signal 0 delivers nothing; it only asks whether the pid can still be signalled.
bool gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    // A zombie waiting for its new parent has ended too.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself contain ")", so the last one is
    // sought; the state letter is two places on. In "123 (sleep) Z 1" the parenthesis is at 10 and
    // the Z at 12.
    const auto close = line.rfind(')');
    // If the process vanishes after the probe above, the line is empty and this gives false; a
    // caller that polls gets true from its next probe.
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(ScriptSpawn, RunsInItsFolderAsAProcessGroupWithOutputCapturedWhole) {
    AgentEnv env;
    // The space in the name shows that the folder is passed on whole.
    const fs::path work = env.root() / "work tree";
    fs::create_directories(work);
    ::setenv("ORVANTA_TEST_SHARED", "server", 1);
    ExecutionEnv exec_env;
    // The server's own environment holds "server" under this name, so the script prints
    // "execution" only if the execution's value wins over the inherited one.
    exec_env.insert("ORVANTA_TEST_SHARED", "execution");
    exec_env.insert("ORVANTA_TEST_ONLY", "only here");
    // `read` fails at once only when standard input is at its end; input left open would keep the
    // script waiting. The exit code 3 can't be mistaken for a plain success or a general failure.
    const std::string script =
        "pwd -P\n"
        "if read line; then echo \"stdin: $line\"; else echo 'stdin: end'; fi\n"
        "echo \"$ORVANTA_TEST_SHARED / $ORVANTA_TEST_ONLY\"\n"
        "i=0; while [ $i -lt 2000 ]; do echo \"line $i of the output\"; i=$((i+1)); done\n"
        "echo 'to stderr' >&2\n"
        "exit 3\n";

    boost::asio::io_context ctx;
    auto store = std::make_shared<MsgStore>();
    std::optional<ExitStatus> status;
    // The starting values differ, so the comparison below can't pass if neither was ever filled
    // in.
    pid_t pid = -1, pgid = -2;
    testing::run(ctx, [&]() -> awaitable<void> {
        SpawnedProcess p = co_await spawn(script_action(script), work, std::make_shared<testing::ApproveAll>(), exec_env);
        EXPECT_FALSE(p.finish_signal);
        EXPECT_FALSE(p.interrupt_request);
        pid = p.group_child.id();
        // Asked before the child is waited for, since a reaped pid no longer has a group to look
        // up.
        pgid = ::getpgid(pid);
        // Both pipes are drained at once, and && waits for both ends. Reading one to its end first
        // could leave the child blocked on the other once that pipe is full.
        co_await (forward<utils::log_msg::Stdout>(p.group_child.stdout_slot(), store) &&
                  forward<utils::log_msg::Stderr>(p.group_child.stderr_slot(), store));
        status = co_await p.group_child.wait_for(std::chrono::seconds(10));
    }());
    ::unsetenv("ORVANTA_TEST_SHARED");

    // Equal ids mean the child leads a group of its own, so a signal to that group reaches what it
    // started but not the test itself.
    EXPECT_EQ(pgid, pid);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 3);
    // `pwd -P` prints the path with links resolved, so the expected path must be resolved too.
    std::string expected = fs::canonical(work).string() + "\nstdin: end\nexecution / only here\n";
    // These lines come to 46890 bytes, which takes at least twelve reads of the 4096-byte buffer,
    // so a lost or reordered chunk would show.
    for (int i = 0; i < 2000; ++i) expected += "line " + std::to_string(i) + " of the output\n";
    EXPECT_EQ(joined<utils::log_msg::Stdout>(*store), expected);
    EXPECT_EQ(joined<utils::log_msg::Stderr>(*store), "to stderr\n");
}

// The error comes out of the spawn itself, not as the exit status of a started process, and it
// keeps the system's reason.
TEST(ScriptSpawn, AFolderThatDoesNotExistIsASpawnError) {
    AgentEnv env;
    try {
        (void)testing::run_fn([&] {
            return spawn(script_action("true"), env.root() / "missing", std::make_shared<testing::ApproveAll>(),
                         ExecutionEnv{});
        });
        FAIL();
    } catch (const ExecutorError& e) {
        EXPECT_EQ(e.kind(), ExecutorError::Kind::SpawnError);
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
}

// The script starts two background jobs and prints the pid of each, so the test can follow
// processes that aren't its own children.
TEST(ProcessGroup, StoppingTheGroupEndsTheWholeTree) {
    AgentEnv env;
    boost::asio::io_context ctx;
    std::vector<pid_t> children;
    std::optional<ExitStatus> status;
    testing::run(ctx, [&]() -> awaitable<void> {
        ExecutionEnv no_env;
        SpawnedProcess p = co_await spawn(
            script_action("sleep 300 & echo $!\nsh -c 'sleep 300' & echo $!\necho ready\nwait\n"), env.root(),
            std::make_shared<testing::ApproveAll>(), std::move(no_env));
        std::string out;
        char buf[256];
        // A read may return any part of the output, so it repeats until the marker is complete.
        // "ready" is printed last, so both pids have arrived by then. If the script ended early,
        // the read would throw instead of looping on.
        while (out.find("ready\n") == std::string::npos) {
            const std::size_t n = co_await p.group_child.stdout_slot()->async_read_some(boost::asio::buffer(buf),
                                                                                      boost::asio::use_awaitable);
            out.append(buf, n);
        }
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line) && line != "ready") children.push_back(std::stoi(line));
        // This status is the group leader's alone; the jobs are checked by pid below.
        status = co_await p.group_child.kill();
    }());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    ASSERT_EQ(children.size(), 2u);
    // The jobs get a new parent when the shell dies and may stay zombies until it reaps them, so
    // their end is polled for with gone().
    for (pid_t c : children) EXPECT_TRUE(orvanta::testing::wait_until([&] { return gone(c); })) << c;
}

// One child dies of the first signal and the other ignores both signals it is sent, so the two
// statuses show where stopping ended.
TEST(ProcessGroup, StopEscalatesPastIgnoredSignals) {
    AgentEnv env;
    boost::asio::io_context ctx;
    std::optional<ExitStatus> graceful, stubborn;
    testing::run(ctx, [&]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto polite = spawn_process_group(ex, utils::shell::get_shell_command("echo up; sleep 300"), StdinMode::Piped);
        char c;
        // Waits for the first byte of "up", so the shell is known to be running the command before
        // it is signalled.
        co_await polite.stdout_slot()->async_read_some(boost::asio::buffer(&c, 1), boost::asio::use_awaitable);
        std::vector<ProcessGroupChild::StopStep> interrupt_only;
        interrupt_only.push_back({SIGINT, std::chrono::milliseconds(2000)});
        graceful = co_await polite.stop_group(interrupt_only);

        auto deaf = spawn_process_group(
            ex, utils::shell::get_shell_command("trap '' INT TERM; echo up; while :; do sleep 1; done"), StdinMode::Piped);
        // The trap is set before the echo, so after this byte no signal can arrive ahead of it.
        // Ignored signals stay ignored in the `sleep` children as well.
        co_await deaf.stdout_slot()->async_read_some(boost::asio::buffer(&c, 1), boost::asio::use_awaitable);
        std::vector<ProcessGroupChild::StopStep> short_steps;
        short_steps.push_back({SIGINT, std::chrono::milliseconds(100)});
        short_steps.push_back({SIGTERM, std::chrono::milliseconds(100)});
        // Neither step ends the group, and the status below is SIGKILL, which isn't in the list:
        // stop_group goes on to it by itself once the steps run out.
        stubborn = co_await deaf.stop_group(short_steps);
    }());
    ASSERT_TRUE(graceful);
    EXPECT_EQ(graceful->signal, SIGINT);
    ASSERT_TRUE(stubborn);
    EXPECT_EQ(stubborn->signal, SIGKILL);
}

// The argv an agent's command line gives a fake agent, run as the spawns run it.
std::vector<std::string> argv_of(const std::string& command_line, const fs::path& cwd) {
    // The line goes through a real shell, so a value quoted wrongly shows up as split, merged or
    // expanded arguments.
    utils::process::Command cmd = utils::shell::get_shell_command(command_line);
    cmd.cwd = cwd;
    boost::asio::io_context ctx;
    std::string out;
    testing::run(ctx, [&]() -> awaitable<void> {
        auto child = spawn_process_group(co_await boost::asio::this_coro::executor, cmd, StdinMode::Null);
        out = co_await testing::read_all(*child.stdout_slot());
        (void)co_await child.wait_for(std::chrono::seconds(10));
    }());
    // Each line of output counts as one argument, so an argument containing a newline would look
    // like two.
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(AgentCommandLine, EveryValueReachesTheAgentAsOneArgument) {
    AgentEnv env;
    const fs::path work = env.root() / "work";
    fs::create_directories(work);
    const fs::path fake = env.bin() / "fake-agent";
    testing::write_script(fake, testing::kPrintArgv);
    // The KIV_CLI case has no command override, so its program is found by name through PATH, here
    // in a folder with a space in its name.
    const fs::path spaced_bin = env.root() / "bin dir";
    testing::write_script(spaced_bin / "palvirex", testing::kPrintArgv);

    // Holds the characters a shell acts on: both kinds of quotes, two forms of command
    // substitution, a semicolon and spaces. Were a substitution run, it would leave a file in the
    // working folder, which the end of the test looks for.
    const std::string v = "it's a $(touch pwned) `touch pwned2` \"q\" ; x";
    // dump() gives the value as an escaped JSON string, needed because it contains double quotes.
    const Json jv = v;
    // Starts with a comma, so it has to follow at least one other member of the settings.
    const std::string o = ",\"base_command_override\":\"" + fake.string() + "\"";
    const fs::path log_dir = env.root() / "copilot logs";

    struct Case {
        const char* key;
        std::string settings;
        std::vector<std::string> args;
    };
    const std::vector<std::string> claude_tail = {"--verbose", "--output-format=stream-json", "--input-format=stream-json",
                                                  "--include-partial-messages"};
    std::vector<std::string> claude_args = {"-p", "--model", v};
    claude_args.insert(claude_args.end(), claude_tail.begin(), claude_tail.end());
    // The expected lists fix the order of the arguments too. In the QWEN_CODE case a single
    // additional parameter, --extra "two words", is split as a shell would split it and gives two
    // arguments.
    const std::vector<Case> cases = {
        {"CLAUDE_CODE", "{\"model\":" + jv.dump() + o + "}", claude_args},
        {"AMP", "{\"dangerously_allow_all\":true" + o + "}", {"--execute", "--stream-json", "--dangerously-allow-all"}},
        {"GEMINI", "{\"yolo\":true" + o + "}", {"--yolo", "--experimental-acp"}},
        {"CODEX", "{\"oss\":true" + o + "}", {"app-server", "--oss"}},
        {"OPENCODE", "{\"model\":" + jv.dump() + ",\"agent\":" + jv.dump() + o + "}",
         {"--print-logs", "--log-level", "ERROR", "--model", v, "--agent", v}},
        {"CURSOR", "{\"model\":" + jv.dump() + o + "}", {"-p", "--output-format=stream-json", "--model", v}},
        {"QWEN_CODE", "{\"yolo\":true" + o + ",\"additional_params\":[\"--extra \\\"two words\\\"\"]}",
         {"--yolo", "--experimental-acp", "--extra", "two words"}},
        {"COPILOT",
         "{\"model\":" + jv.dump() + ",\"allow_tool\":" + jv.dump() + ",\"deny_tool\":" + jv.dump() + ",\"add_dir\":[" +
             jv.dump() + "],\"disable_mcp_server\":[" + jv.dump() + "]" + o + "}",
         {"--no-color", "--log-level", "debug", "--log-dir", log_dir.string(), "--model", v, "--allow-tool", v,
          "--deny-tool", v, "--add-dir", v, "--disable-mcp-server", v}},
        {"KIV_CLI", "{\"model\":" + jv.dump() + "}",
         {"--dangerously-skip-permissions", "--output-format", "stream-json", "--verbose", "--model", v}},
    };
    ::setenv("PATH", (spaced_bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
    for (const auto& c : cases) {
        const auto agent = json::from_text<CodingAgent>("{\"" + std::string(c.key) + "\":" + c.settings + "}");
        std::optional<CommandBuilder> builder;
        std::visit(
            [&](const auto& s) {
                using S = std::decay_t<decltype(s)>;
                // The builders are called differently: one takes the log folder, one is a
                // coroutine that must be run to its end, the rest take nothing. The choice is made
                // at compile time because each call compiles only for the types that have it.
                if constexpr (std::is_same_v<S, Copilot>) builder.emplace(s.build_command_builder(log_dir));
                else if constexpr (std::is_same_v<S, KivCli>) builder.emplace(testing::run_fn([&] { return s.build_command_builder(); }));
                else builder.emplace(s.build_command_builder());
            },
            agent.settings());
        EXPECT_EQ(argv_of(builder->build_initial(), work), c.args) << c.key << ": " << builder->build_initial();
        // Follow-up arguments come after all the initial ones, and the session value has to pass
        // the shell unchanged just as the settings do.
        auto follow = c.args;
        follow.push_back("--resume");
        follow.push_back(v);
        EXPECT_EQ(argv_of(builder->build_follow_up({"--resume", v}), work), follow) << c.key;
    }
    EXPECT_FALSE(fs::exists(work / "pwned"));
    EXPECT_FALSE(fs::exists(work / "pwned2"));
}

TEST(AgentSpawn, AnAgentWithoutItsExecutorFailsWithAClearError) {
    AgentEnv env;
    ExecutorConfigs::reload();
    const fs::path work = env.root();
    // Both refusals have the same kind, so the text is what tells them apart.
    auto expect_refusal = [&](ExecutorAction action, const std::string& text) {
        try {
            (void)testing::run_fn(
                [&] { return spawn(action, work, std::make_shared<testing::ApproveAll>(), ExecutionEnv{}); });
            ADD_FAILURE() << "expected " << text;
        } catch (const ExecutorError& e) {
            EXPECT_EQ(e.kind(), ExecutorError::Kind::UnknownExecutorType);
            EXPECT_EQ(e.what(), text);
        }
    };
    // With no variant named, the agent's default is looked up, and OPENCODE has none here.
    expect_refusal(ExecutorAction(CodingAgentInitialRequest{"hi", {BaseCodingAgent::Opencode, std::nullopt}}),
                   "Unknown executor type: No default variant found for OPENCODE");
    expect_refusal(ExecutorAction(TerminalRequest{"bash"}),
                   "Unknown executor type: TerminalRequest cannot be spawned directly. Use PtyManager instead.");
}

TEST(ActionPrompts, SanitizedChainShowsOnlyVisiblePrompts) {
    const std::string hidden = utils::prompt::build_full_prompt("  fix the bug", {std::string("secret rules")});
    // Makes sure the rules really are in the text; otherwise finding them gone later would prove
    // nothing.
    ASSERT_NE(hidden.find("secret rules"), std::string::npos);
    // The chain runs from an initial request through a script to a follow-up, so the cleaning has
    // to pass over an action without an agent prompt to reach the last one.
    ExecutorAction chain(CodingAgentInitialRequest{hidden, {BaseCodingAgent::Codex, "5_1_HIGH"}});
    chain.next_action = std::make_unique<ExecutorAction>(
        ScriptRequest{"echo " + hidden, ScriptRequestLanguage::Bash, ScriptContext::CleanupScript});
    chain.next_action->next_action =
        std::make_unique<ExecutorAction>(CodingAgentFollowUpRequest{hidden, "sess", {BaseCodingAgent::Amp, std::nullopt}});

    const ExecutorAction clean = with_sanitized_prompts(chain);
    // The added rules are gone, and so are the two spaces the user's text began with.
    EXPECT_EQ(std::get<CodingAgentInitialRequest>(clean.typ).prompt, "fix the bug");
    EXPECT_EQ(std::get<CodingAgentInitialRequest>(clean.typ).executor_profile_id,
              (ExecutorProfileId{BaseCodingAgent::Codex, "5_1_HIGH"}));
    // The script contains the same hidden text but stays as it was: only prompts for agents are
    // cleaned. The comparison also relies on `chain` being left unmodified.
    EXPECT_EQ(clean.next_action->typ, chain.next_action->typ);
    const auto& follow = std::get<CodingAgentFollowUpRequest>(clean.next_action->next_action->typ);
    EXPECT_EQ(follow.prompt, "fix the bug");
    EXPECT_EQ(follow.session_id, "sess");
    EXPECT_FALSE(clean.next_action->next_action->next_action);

    const ExecutorAction plain(CodingAgentInitialRequest{"just this", {BaseCodingAgent::Codex, std::nullopt}});
    // A prompt with nothing hidden in it comes back equal, along with the rest of its action.
    EXPECT_EQ(with_sanitized_prompts(plain), plain);
}

}  // namespace
}  // namespace orvanta::executors
