/*
 * Plays turns of the agent against a fake program that the fixture copies into the bin folder of
 * the test environment. The fake logs its arguments, environment and input, so the tests compare
 * what reached it and, for one turn, the conversation built from its output. What a turn gets
 * depends on the config file and on process-wide variables, so a test sets both before it spawns
 * and removes the log before it looks at another turn. The last test does without the fixture and
 * checks where the program is searched for.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "agent_turn_support.hpp"
#include "executors/error.hpp"
#include "executors/agents/kivcli.hpp"
#include "executors/agents/kivcli/executable_finder.hpp"
#include "executors/agents/kivcli/normalizer.hpp"
#include "utils/assets.hpp"

namespace orvanta::executors {
namespace {

using testing::Turn;
using utils::json::Json;
namespace fs = std::filesystem;

// The path is built from the parent of the data folder: with /t/data it is
// /t/executors/data/kivcli/palvirex. A trailing slash would change that, because parent_path()
// then removes only the slash.
const fs::path kFake = fs::path(ORVANTA_TEST_DATA).parent_path() / "executors" / "data" / "kivcli" / "palvirex";

// Each test starts with the three agent variables unset, so a token from the developer's own shell
// can't decide a result. The destructor puts the old values back for whatever runs next in this
// process.
class KivCliExecutor : public ::testing::Test {
protected:
    KivCliExecutor() {
        workdir = env.root() / "worktree";
        fs::create_directories(workdir);
        fake_log = env.root() / "fake.log";
        ::setenv("FAKE_AGENT_LOG", fake_log.c_str(), 1);
        for (const char* v : {"PALVIREX_ACCESS_TOKEN", "PALVIREX_GATEWAY_BASE_URL", "PALVIREX_CLIENT_TYPE"}) {
            // The value is copied into a string before unsetenv, which may invalidate the pointer
            // from getenv. A variable that was not set leaves no entry in the list.
            if (const char* old = std::getenv(v)) saved.emplace_back(v, old);
            ::unsetenv(v);
        }
        fs::copy_file(kFake, env.bin() / "palvirex");
        ::chmod((env.bin() / "palvirex").c_str(), 0755);
    }
    // This body runs before the members are destroyed, so env still exists while the variables are
    // put back.
    ~KivCliExecutor() override {
        ::unsetenv("FAKE_AGENT_LOG");
        // All three are unset first, since a test may have set one that has no entry in saved and
        // would otherwise leak into later tests.
        for (const char* v : {"PALVIREX_ACCESS_TOKEN", "PALVIREX_GATEWAY_BASE_URL", "PALVIREX_CLIENT_TYPE"}) ::unsetenv(v);
        for (const auto& [k, v] : saved) ::setenv(k.c_str(), v.c_str(), 1);
    }
    // The argument is pasted in as raw JSON, so it must be a complete JSON value, braces included.
    void config(const std::string& cloud) {
        orvanta::testing::write_file(utils::assets::config_path(), R"({"config_version":"v14","cloud":)" + cloud + "}");
    }

    testing::AgentEnv env;
    fs::path workdir;
    fs::path fake_log;
    std::vector<std::pair<std::string, std::string>> saved;
    KivCli settings;
};

TEST_F(KivCliExecutor, StreamBecomesTheConversationAndTheNextTurnResumes) {
    // Both tokens are present and the sign-in address contains "dev.", so dev-t is expected in the
    // fake's environment.
    config(R"({"auth_url":"https://auth.dev.example.test","api_url":"https://gw.example.test","access_token":"prod-t","dev_access_token":"dev-t"})");
    settings.model = "auto-plus";
    // The newline and the quotes have to survive JSON escaping: the fake must receive one text
    // made of the prompt and this suffix.
    settings.append_prompt = AppendPrompt{std::string("\n\"quoted\"")};
    EXPECT_EQ(settings.get_availability_info().kind, AvailabilityInfo::Kind::LoginDetected);

    const Turn first = testing::play(settings.spawn(workdir, "Fix it", ExecutionEnv{}));
    ASSERT_TRUE(first.status && first.status->success()) << first.err;
    EXPECT_EQ(testing::file_lines(fake_log),
              (std::vector<std::string>{
                  "argv: [--dangerously-skip-permissions] [--output-format] [stream-json] [--verbose] [--model] [auto-plus]",
                  "env: dev-t|https://gw.example.test|orvanta-desktop",
                  R"(stdin: {"content":[{"type":"text","text":"Fix it\n\"quoted\""}]})"}));

    const auto convo = testing::normalise(first.out, first.err, [&](const auto& ex, auto store) {
        kivcli::normalize_logs(ex, store, workdir);
    });
    EXPECT_EQ(convo.session_ids, std::vector<std::string>{"kiv-sess-1"});
    std::vector<std::string> shown;
    for (const auto& e : convo.list()) shown.push_back(testing::kind_of(e) + ": " + e.content);
    // The shown text keeps the full path of the file, while the action checked below holds it
    // relative to the worktree.
    EXPECT_EQ(shown, (std::vector<std::string>{"thinking: Let me look.", "assistant_message: Reading it.",
                                               "tool_use: Read file: " + workdir.string() + "/notes.md",
                                               "assistant_message: Done."}));
    const auto entries = convo.list();
    const auto& read = std::get<logs::ToolUse>(entries.at(2).entry_type);
    EXPECT_TRUE(read.status.is<logs::StatusSuccess>());
    EXPECT_EQ(std::get<logs::FileReadAction>(read.action_type).path, "notes.md");

    fs::remove(fake_log);
    ::setenv("PALVIREX_CLIENT_TYPE", "cli-test", 1);
    // The space and the semicolon in the session id show that it arrives as one argument and is
    // not split or interpreted by a shell.
    const Turn second = testing::play(settings.spawn_follow_up(workdir, "More", "kiv sess;1", ExecutionEnv{}));
    ASSERT_TRUE(second.status && second.status->success());
    const auto lines = testing::file_lines(fake_log);
    EXPECT_TRUE(lines.at(0).ends_with("[--model] [auto-plus] [--resume] [kiv sess;1]")) << lines.at(0);
    // A client type that is already in the environment wins over the default orvanta-desktop seen
    // in the first turn.
    EXPECT_EQ(lines.at(1), "env: dev-t|https://gw.example.test|cli-test");
}

TEST_F(KivCliExecutor, TheTokenComesFromTheChosenSlotThenTheEnvironment) {
    // The development slot is chosen and empty: the environment's token, not the production one.
    config(R"({"auth_url":"https://dev.example.test","api_url":"https://gw.example.test","access_token":"prod-t"})");
    ::setenv("PALVIREX_ACCESS_TOKEN", "env-t", 1);
    (void)testing::play(settings.spawn(workdir, "x", ExecutionEnv{}));
    EXPECT_EQ(testing::file_lines(fake_log).at(1), "env: env-t|https://gw.example.test|orvanta-desktop");

    // An unreadable file counts as none: token and gateway from the environment.
    fs::remove(fake_log);
    orvanta::testing::write_file(utils::assets::config_path(), "{ not json");
    ::setenv("PALVIREX_GATEWAY_BASE_URL", "https://gw-env.example.test", 1);
    (void)testing::play(settings.spawn(workdir, "x", ExecutionEnv{}));
    // The settings object is the same as in the first turn, yet the gateway changes, so the values
    // are not kept from one spawn to the next.
    EXPECT_EQ(testing::file_lines(fake_log).at(1), "env: env-t|https://gw-env.example.test|orvanta-desktop");
}

// Neither the file nor the environment names a gateway and the build carries none:
// the agent gets no variable for it rather than an empty address.
TEST_F(KivCliExecutor, WithoutAGatewayTheVariableIsLeftUnset) {
    ::setenv("PALVIREX_ACCESS_TOKEN", "env-t", 1);
    (void)testing::play(settings.spawn(workdir, "x", ExecutionEnv{}));
    EXPECT_EQ(testing::file_lines(fake_log).at(1), "env: env-t|(unset)|orvanta-desktop");
    // The list is also checked directly, since an empty value in it would be a variable that is
    // set, not one that is absent.
    for (const auto& [name, value] : KivCli::agent_env()) EXPECT_NE(name, "PALVIREX_GATEWAY_BASE_URL") << value;
}

TEST_F(KivCliExecutor, WithoutATokenTheTurnFailsAndNothingStarts) {
    // This address has no "dev.", so the production slot is chosen. It is empty, and the
    // development token must not stand in for it.
    config(R"({"auth_url":"https://example.test","api_url":"https://gw.example.test","dev_access_token":"dev-t"})");
    EXPECT_EQ(settings.get_availability_info().kind, AvailabilityInfo::Kind::NotFound);
    try {
        (void)testing::play(settings.spawn(workdir, "x", ExecutionEnv{}));
        // FAIL returns from the test, so a turn that starts after all can't pass by skipping the
        // catch block.
        FAIL() << "expected an error";
    } catch (const ExecutorError& e) {
        EXPECT_EQ(e.kind(), ExecutorError::Kind::Io);
        EXPECT_STREQ(e.what(), "I/O error: Palvirex access token not found. Please sign in to Palvirex.");
    }
    // The log appears only once the fake has run, so its absence shows that the error came before
    // any process was started.
    EXPECT_FALSE(fs::exists(fake_log));
}

TEST(KivCliExecutable, SearchOrderAndTheBundledCopy) {
    testing::AgentEnv env;
    namespace finder = kivcli::executable_finder;
    // A folder named like the program is no program; a plain non-executable file is.
    fs::create_directories(env.root() / "p1" / "palvirex");
    orvanta::testing::write_file(env.root() / "p2" / "palvirex", "x");
    ::setenv("PATH", ((env.root() / "p1").string() + ":" + (env.root() / "p2").string()).c_str(), 1);
    // The folder in p1 comes first on PATH and is passed over, so the search goes on to p2.
    EXPECT_EQ(finder::find_executable(), env.root() / "p2" / "palvirex");

    // Nothing on PATH: the copy beside the executable, in the bundle layout.
    ::setenv("PATH", (env.root() / "empty").c_str(), 1);
    const fs::path app = env.root() / "App";
    fs::create_directories(app / "MacOS");
    const fs::path bundled = app / "Resources" / "bin" / "palvirex";
    orvanta::testing::write_file(bundled, "#!/bin/sh\n");
    ::chmod(bundled.c_str(), 0600);
    // App/MacOS/orvanta is never created: the search needs only its path, from which it reaches
    // App/Resources/bin. The copy was 0600 and must come back as 0755.
    EXPECT_EQ(finder::find_executable(app / "MacOS" / "orvanta"), bundled);
    struct stat st {};
    ASSERT_EQ(::stat(bundled.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // A link found there is used but its target's bits are left alone.
    const fs::path target = env.root() / "elsewhere";
    orvanta::testing::write_file(target, "#!/bin/sh\n");
    ::chmod(target.c_str(), 0600);
    fs::create_symlink(target, app / "MacOS" / "palvirex");
    // The copy in Resources/bin is still there, so this also shows that the place right beside the
    // executable is tried before it.
    EXPECT_EQ(finder::find_executable(app / "MacOS" / "orvanta"), app / "MacOS" / "palvirex");
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    try {
        (void)finder::find_executable(env.root() / "nowhere" / "orvanta");
        FAIL() << "expected not found";
    } catch (const std::system_error& e) {
        // Two error codes are equal only if their categories match too, so the exception must
        // carry the generic category, not just the same number.
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::no_such_file_or_directory));
    }
    // The website is a setting of the build: without one the pointer to it is left out.
    const std::string text =
        "Palvirex executable not found. The bundled palvirex binary is missing.\n\nPlease either:\n"
        "1. Download the Orvanta desktop app which includes kivcli bundled\n"
        "2. Set a custom kivcli path using base_command_override in executor settings";
    EXPECT_EQ(finder::not_found_text(""), text);
    EXPECT_EQ(finder::not_found_text("https://maker.example.test"),
              text + "\n\nFor more information, visit: https://maker.example.test");
    EXPECT_EQ(finder::not_found_text(), text);  // this build has none
}

}  // namespace
}  // namespace orvanta::executors
