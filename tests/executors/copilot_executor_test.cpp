#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "agent_turn_support.hpp"
#include "executors/error.hpp"
#include "executors/agents/copilot.hpp"
#include "utils/path.hpp"

namespace orvanta::executors {
namespace {

using namespace std::chrono_literals;
using testing::Turn;
using utils::json::Json;
namespace fs = std::filesystem;

const fs::path kFake = fs::path(ORVANTA_TEST_DATA).parent_path() / "executors" / "data" / "copilot" / "fake_copilot.sh";

class CopilotExecutor : public ::testing::Test {
protected:
    CopilotExecutor() {
        workdir = env.root() / "task worktree";
        fs::create_directories(workdir);
        fake_log = env.root() / "fake.log";
        ::setenv("FAKE_AGENT_LOG", fake_log.c_str(), 1);
        settings.base_command_override = "/bin/sh " + shell_word(kFake.string());
        settings.allow_all_tools = true;
        settings.add_dir = std::vector<std::string>{"/a b", "/c"};
    }
    ~CopilotExecutor() override {
        ::unsetenv("FAKE_AGENT_LOG");
        ::unsetenv("FAKE_SESSION");
    }

    // The value after `flag` on the first recorded command line.
    std::string arg_after(const std::string& flag) const {
        const std::string line = testing::file_lines(fake_log).at(0);
        const auto at = line.find("[" + flag + "] [");
        if (at == std::string::npos) return {};
        const auto start = at + flag.size() + 4;
        return line.substr(start, line.find(']', start) - start);
    }

    testing::AgentEnv env;
    fs::path workdir;
    fs::path fake_log;
    Copilot settings;
};

TEST_F(CopilotExecutor, SessionLogGivesTheSessionIdAndTheNextTurnResumesIt) {
    // Of the execution's variables only its marker reaches Copilot.
    ExecutionEnv exec_env;
    exec_env.insert("ORVANTA_EXECUTION_ID", "exec-1");
    exec_env.insert("OV_TASK_ID", "not-for-copilot");
    const Turn first = testing::play(settings.spawn(workdir, "Read it", exec_env));
    ASSERT_TRUE(first.status && first.status->success()) << first.err;
    const auto lines = testing::file_lines(fake_log);
    ASSERT_EQ(lines.size(), 3u);
    const fs::path log_dir = arg_after("--log-dir");
    EXPECT_EQ(lines[0], "argv: [--no-color] [--log-level] [debug] [--log-dir] [" + log_dir.string() +
                            "] [--allow-all-tools] [--add-dir] [/a b] [--add-dir] [/c]");
    EXPECT_EQ(lines[1], "env: NODE_NO_WARNINGS=1 ORVANTA_EXECUTION_ID=exec-1 OV_TASK_ID=");
    EXPECT_EQ(lines[2], "stdin: [Read it]");
    // The turn's folder: Orvanta's temporary folder, "copilot_logs", the worktree's name, a UUID; owner-only.
    EXPECT_EQ(log_dir.parent_path(), utils::path::system_temp_dir() / "orvanta" / "copilot_logs" / "task worktree");
    EXPECT_TRUE(utils::Uuid::parse(log_dir.filename().string()));
    for (fs::path p = log_dir; p != utils::path::system_temp_dir(); p = p.parent_path()) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }

    EXPECT_NE(first.out.find("[copilot-session] 1b4e28ba-2fa1-11d2-883f-0016d3cca427\n"), std::string::npos) << first.out;
    const auto convo = testing::normalise(first.out, first.err, [](const auto& ex, auto store) {
        normalize_copilot_logs(ex, store);
    });
    ASSERT_EQ(convo.session_ids, std::vector<std::string>{"1b4e28ba-2fa1-11d2-883f-0016d3cca427"});
    std::string shown;
    for (const auto& c : convo.contents()) shown += c;
    EXPECT_NE(shown.find("I read the file.\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("All done.\n"), std::string::npos);
    EXPECT_EQ(shown.find("copilot-session"), std::string::npos);
    EXPECT_EQ(shown.find('\033'), std::string::npos);

    fs::remove(fake_log);
    const Turn second = testing::play(settings.spawn_follow_up(workdir, "More", convo.session_ids[0], ExecutionEnv{}));
    ASSERT_TRUE(second.status && second.status->success()) << second.err;
    const std::string line = testing::file_lines(fake_log).at(0);
    EXPECT_TRUE(line.ends_with("[--resume] [1b4e28ba-2fa1-11d2-883f-0016d3cca427]")) << line;
    EXPECT_NE(arg_after("--log-dir"), log_dir.string());
}

TEST_F(CopilotExecutor, TheNewestSessionLogOfTheRunIsChosen) {
    const fs::path dir = env.root() / "logs";
    fs::create_directories(dir);
    const char* ids[] = {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", "7c9e6679-7425-40de-944b-e07fc1f90ae7",
                         "16fd2706-8baf-433b-82eb-8c7fada847da", "550e8400-e29b-41d4-a716-446655440000"};
    auto t = fs::file_time_type::clock::now() - 1h;
    for (const char* id : ids) {
        const fs::path p = dir / (std::string(id) + ".log");
        orvanta::testing::write_file(p, "x");
        fs::last_write_time(p, t);
        t += 1min;
    }
    // The newest is neither first nor last by name.
    fs::last_write_time(dir / (std::string(ids[1]) + ".log"), fs::file_time_type::clock::now());
    orvanta::testing::write_file(dir / "debug.log", "x");
    EXPECT_EQ(newest_copilot_session_log(dir), ids[1]);
    EXPECT_EQ(newest_copilot_session_log(env.root() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace orvanta::executors
