#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "agent_turn_support.hpp"
#include "executors/error.hpp"
#include "executors/agents/opencode.hpp"
#include "executors/agents/opencode/normalizer.hpp"
#include "support/http_client.hpp"
#include "support/wait.hpp"

namespace orvanta::executors {
namespace {

using namespace std::chrono_literals;
using testing::Turn;
using utils::json::Json;
namespace fs = std::filesystem;

const fs::path kFake = fs::path(ORVANTA_TEST_DATA).parent_path() / "executors" / "data" / "opencode" / "fake_opencode.py";

// The directory, model and agent names hold a space or a semicolon, which a shell would split on
// unless they are quoted. The first test checks that model and agent arrive as single arguments.
class OpencodeExecutor : public ::testing::Test {
protected:
    OpencodeExecutor() {
        workdir = env.root() / "my worktree";
        fs::create_directories(workdir);
        fake_log = env.root() / "fake.log";
        ::setenv("FAKE_AGENT_LOG", fake_log.c_str(), 1);
        settings.base_command_override = "/usr/bin/python3 " + shell_word(kFake.string());
        settings.model = "anthropic/claude sonnet";
        settings.agent = "build;rm -rf x";
        settings.append_prompt = AppendPrompt{std::string(" Be brief.")};
    }
    ~OpencodeExecutor() override { ::unsetenv("FAKE_AGENT_LOG"); }

    std::vector<Json> records() const {
        std::vector<Json> out;
        for (const auto& l : testing::file_lines(fake_log)) out.push_back(Json::parse(l));
        return out;
    }

    testing::AgentEnv env;
    fs::path workdir;
    fs::path fake_log;
    Opencode settings;
};

TEST_F(OpencodeExecutor, SharedSessionBecomesTheConversationAndTheNextTurnResumesIt) {
    ExecutionEnv exec_env;
    exec_env.insert("OV_TASK_ID", "not-for-opencode");
    exec_env.insert("ORVANTA_EXECUTION_ID", "exec-1");
    const Turn first = testing::play(settings.spawn(workdir, "Fix the \"bug\"", exec_env));
    ASSERT_TRUE(first.status && first.status->success()) << first.err;

    const auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["argv"], Json::parse(R"(["--print-logs","--log-level","ERROR","--model","anthropic/claude sonnet",
                                               "--agent","build;rm -rf x"])"));
    // The appended text is joined on as it is; its own leading blank separates the two parts.
    EXPECT_EQ(recs[0]["prompt"], "Fix the \"bug\" Be brief.");
    EXPECT_EQ(recs[0]["env"]["NODE_NO_WARNINGS"], "1");
    EXPECT_EQ(recs[0]["env"]["OPENCODE_AUTO_SHARE"], "1");
    EXPECT_TRUE(recs[0]["env"]["OV_TASK_ID"].is_null());
    EXPECT_EQ(recs[0]["env"]["ORVANTA_EXECUTION_ID"], "exec-1");
    const std::string api = recs[0]["env"]["OPENCODE_API"];
    ASSERT_TRUE(api.starts_with("http://127.0.0.1:")) << api;

    // Every event reached the output as a share line, without its secret, although it
    // was synced with the secret of the first of the two shares.
    std::vector<std::string> share_lines;
    std::istringstream in(first.out);
    for (std::string l; std::getline(in, l);)
        if (l.starts_with("[oc-share] ")) share_lines.push_back(l);
    ASSERT_EQ(share_lines.size(), 9u) << first.out;
    // Compared as text, so the order of the fields counts too: sessionID comes before key.
    EXPECT_TRUE(share_lines[0].starts_with(R"([oc-share] {"sessionID":"ses_0123456789abcdef","key":"session/info/)"));
    EXPECT_EQ(first.out.find("secret"), std::string::npos);
    EXPECT_NE(first.out.find("plain console line\n"), std::string::npos);

    // The bridge's port is closed once the child's output has ended.
    const auto port = static_cast<std::uint16_t>(std::stoi(api.substr(api.rfind(':') + 1)));
    // Polled, as the port may close a little after the turn has ended.
    EXPECT_TRUE(orvanta::testing::wait_until(
        [port] { return orvanta::testing::http_request(port, "POST", "/share_create", "{}").status == 0; }));

    const auto convo = testing::normalise(first.out, first.err, [&](const auto& ex, auto store) {
        opencode::normalize_logs(ex, store, workdir);
    });
    EXPECT_EQ(convo.session_ids, std::vector<std::string>{"ses_0123456789abcdef"});
    // Two lists, so the order is checked within each without fixing how standard output and
    // standard error interleave.
    std::vector<std::string> shared;
    std::vector<std::string> errors;
    for (const auto& e : convo.list()) {
        if (testing::kind_of(e) == "error_message") errors.push_back(e.content);
        else shared.push_back(testing::kind_of(e) + ": " + e.content);
    }
    EXPECT_EQ(shared, (std::vector<std::string>{"assistant_message: Looking at the file", "tool_use: `README.md`",
                                                "assistant_message: Done."}));
    EXPECT_EQ(errors, std::vector<std::string>{"ERROR 2025-01-01T10:00:00 +5ms service=fake boom"});

    // The follow-up hands the session back as one argument.
    fs::remove(fake_log);
    const Turn second = testing::play(settings.spawn_follow_up(workdir, "again", "ses_0123456789abcdef", exec_env));
    ASSERT_TRUE(second.status && second.status->success()) << second.err;
    // The log was removed after the first turn, so one record means one new run.
    const auto again = records();
    ASSERT_EQ(again.size(), 1u);
    const auto& argv = again[0]["argv"];
    // Guards the subtraction below: with fewer than two arguments, size() - 2 would wrap around.
    ASSERT_GE(argv.size(), 2u);
    EXPECT_EQ(argv[argv.size() - 2], "--session");
    EXPECT_EQ(argv[argv.size() - 1], "ses_0123456789abcdef");
    EXPECT_NE(again[0]["env"]["OPENCODE_API"], api);
    EXPECT_NE(second.out.find("Done again."), std::string::npos);
}

// The child writes half a console line before each sync and ends it after; the share
// lines reach the output between its whole lines, so none is lost to a half line.
TEST_F(OpencodeExecutor, ShareEventsAmongHalfWrittenLinesAreAllKept) {
    ::setenv("FAKE_OPENCODE_HALF_LINES", "1", 1);
    const Turn turn = testing::play(settings.spawn(workdir, "Fix it", ExecutionEnv{}));
    ::unsetenv("FAKE_OPENCODE_HALF_LINES");
    // The variable is unset before this check, since a failed ASSERT returns at once and would
    // leave it set for later tests.
    ASSERT_TRUE(turn.status && turn.status->success()) << turn.err;
    std::size_t shares = 0;
    std::size_t halves = 0;
    std::istringstream in(turn.out);
    for (std::string l; std::getline(in, l);) {
        // A share line that landed inside a half line would match none of these cases and be
        // reported as mixed.
        if (l.starts_with("[oc-share] ")) ++shares;
        else if (l == "half written line, now whole") ++halves;
        else if (l != "plain console line") ADD_FAILURE() << "a line mixed with another: " << l;
    }
    EXPECT_EQ(shares, 9u) << turn.out;
    EXPECT_EQ(halves, 9u) << turn.out;
    const auto convo = testing::normalise(turn.out, turn.err, [&](const auto& ex, auto store) {
        opencode::normalize_logs(ex, store, workdir);
    });
    std::vector<std::string> shared;
    for (const auto& e : convo.list())
        if (testing::kind_of(e) != "error_message") shared.push_back(e.content);
    EXPECT_EQ(shared, (std::vector<std::string>{"Looking at the file", "`README.md`", "Done."}));
}

// OpenCode that cannot start (its launcher is not in the login shell's PATH) ends before
// its first share event: its error output is what the conversation shows.
TEST_F(OpencodeExecutor, ARunThatEndsBeforeItsFirstShareEventShowsItsErrorOutput) {
    settings.base_command_override = "orvanta-no-such-launcher";
    const Turn turn = testing::play(settings.spawn(workdir, "x", ExecutionEnv{}));
    // The shell itself starts and then exits with a failure, so there is a status to look at and
    // no spawn error.
    ASSERT_TRUE(turn.status);
    EXPECT_FALSE(turn.status->success());
    const auto convo = testing::normalise(turn.out, turn.err, [&](const auto& ex, auto store) {
        opencode::normalize_logs(ex, store, workdir);
    });
    const auto entries = convo.list();
    ASSERT_EQ(entries.size(), 1u) << turn.err;
    EXPECT_EQ(testing::kind_of(entries[0]), "error_message");
    // Searched for rather than compared, as the shell puts a prefix of its own before the message.
    EXPECT_NE(entries[0].content.find("orvanta-no-such-launcher: command not found"), std::string::npos)
        << entries[0].content;
}

TEST_F(OpencodeExecutor, AStartThatFailsStopsTheBridge) {
    // A child cannot start in a directory that is gone. Both calls stand inside the try, so it
    // does not matter whether the error leaves spawn or play.
    fs::remove_all(workdir);
    try {
        (void)testing::play(settings.spawn(workdir, "x", ExecutionEnv{}));
        // FAIL returns from the test without throwing, so the handler below does not see it.
        FAIL() << "expected a spawn error";
    } catch (const ExecutorError& e) {
        EXPECT_EQ(e.kind(), ExecutorError::Kind::SpawnError) << e.what();
    }
}

}  // namespace
}  // namespace orvanta::executors
