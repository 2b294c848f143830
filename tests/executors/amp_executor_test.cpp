/*
 * Plays Amp turns with a shell script in place of the agent and checks what the child was given
 * and what its output becomes. The fixture points the settings at the script and names a log file
 * through an environment variable. Each turn blocks until the child has ended, so the log can then
 * be read back whole. The last test covers a fork that prints no thread id, and the parsing of
 * that id by itself.
 */
#include <gtest/gtest.h>

#include "agent_turn_support.hpp"
#include "executors/error.hpp"
#include "executors/agents/amp.hpp"

namespace orvanta::executors {
namespace {

using testing::Turn;
using utils::json::Json;
namespace fs = std::filesystem;

const fs::path kFake = fs::path(ORVANTA_TEST_DATA).parent_path() / "executors" / "data" / "amp" / "fake_amp.sh";

class AmpExecutor : public ::testing::Test {
protected:
    AmpExecutor() {
        workdir = env.root() / "worktree";
        fs::create_directories(workdir);
        fake_log = env.root() / "fake.log";
        ::setenv("FAKE_AGENT_LOG", fake_log.c_str(), 1);
        // The override is a command line, not a path, so the script's path is quoted to stay one
        // word.
        settings.base_command_override = "/bin/sh " + shell_word(kFake.string());
        settings.dangerously_allow_all = true;
        settings.additional_params = std::vector<std::string>{"--extra"};
    }
    ~AmpExecutor() override { ::unsetenv("FAKE_AGENT_LOG"); }

    // Declared first, so it exists before the constructor asks for its root and is destroyed after
    // the members below.
    testing::AgentEnv env;
    fs::path workdir;
    fs::path fake_log;
    Amp settings;
};

TEST_F(AmpExecutor, FollowUpForksTheThreadAndContinuesTheNewOne) {
    // Of the execution's variables only its marker reaches Amp.
    ExecutionEnv exec_env;
    exec_env.insert("ORVANTA_EXECUTION_ID", "exec-1");
    exec_env.insert("OV_TASK_ID", "not-for-amp");
    const Turn first = testing::play(settings.spawn(workdir, "hello", exec_env));
    ASSERT_TRUE(first.status && first.status->success()) << first.err;
    EXPECT_EQ(testing::file_lines(fake_log),
              (std::vector<std::string>{"argv: [--execute] [--stream-json] [--dangerously-allow-all] [--extra]",
                                        "stdin: [hello]", "env: ORVANTA_EXECUTION_ID=exec-1 OV_TASK_ID="}));
    const auto convo = testing::normalise(first.out, first.err, [&](const auto& ex, auto store) {
        amp_normalize_logs(ex, store, workdir);
    });
    // Fatal, since front() on an empty vector is undefined.
    ASSERT_FALSE(convo.session_ids.empty());
    EXPECT_EQ(convo.session_ids.front(), "T-first");
    bool saw_text = false;
    for (const auto& c : convo.contents()) saw_text = saw_text || c == "Working in T-first";
    EXPECT_TRUE(saw_text);

    // The log grows with each run of the script and is compared whole, so the first turn's lines
    // must go.
    fs::remove(fake_log);
    // A thread id with blanks and shell characters stays one argument.
    const Turn second = testing::play(settings.spawn_follow_up(workdir, "more", "T 1;$(x)", exec_env));
    ASSERT_TRUE(second.status && second.status->success()) << second.err;
    // A follow-up runs the program twice: the fork prints a new id, and the second run continues
    // that id. Here "T 1;$(x)" comes back as "T-forked-from-T 1;$(x)". The prompt goes to the
    // second run alone.
    EXPECT_EQ(testing::file_lines(fake_log),
              (std::vector<std::string>{
                  "argv: [--execute] [--stream-json] [--dangerously-allow-all] [--extra] [threads] [fork] [T 1;$(x)]",
                  "argv: [--execute] [--stream-json] [--dangerously-allow-all] [--extra] [threads] [continue] "
                  "[T-forked-from-T 1;$(x)]",
                  "stdin: [more]", "env: ORVANTA_EXECUTION_ID=exec-1 OV_TASK_ID="}));
    EXPECT_NE(second.out.find("Working in T-forked-from-T 1;$(x)"), std::string::npos) << second.out;
}

TEST_F(AmpExecutor, AForkWithoutAThreadIdStartsNothing) {
    // The word after the -c script becomes $0, so "$*" holds just the arguments added by the
    // executor. Each run appends one line and prints only blanks and line feeds.
    settings.base_command_override = "/bin/sh -c 'echo \"$*\" >> \"$FAKE_AGENT_LOG\"; printf \"  \\n\\n\"' fake";
    try {
        (void)testing::play(settings.spawn_follow_up(workdir, "more", "T-1", ExecutionEnv{}));
        FAIL() << "expected an error";
    } catch (const ExecutorError& e) {
        EXPECT_EQ(e.kind(), ExecutorError::Kind::Io);
        EXPECT_STREQ(e.what(), "I/O error: AMP threads fork did not return a thread id");
    }
    // Only the fork ran.
    EXPECT_EQ(testing::file_lines(fake_log).size(), 1u);

    struct Case {
        const char* output;
        std::optional<std::string> id;
    };
    // The first line that is not blank gives the id, trimmed of blanks and the carriage return;
    // with no such line there is none.
    const Case cases[] = {{"\n  T-9  \n", "T-9"}, {"T-1\r\nT-2\r\n", "T-1"}, {"", std::nullopt}, {" \n\t\n", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(amp_thread_id_from_fork_output(c.output), c.id) << c.output;
}

}  // namespace
}  // namespace orvanta::executors
