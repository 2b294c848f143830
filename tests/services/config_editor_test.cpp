/*
 * Checks how an EditorConfig becomes a started program, and which error comes out when none
 * starts. The EditorLaunch fixture points PATH at a folder that holds nothing but the shell
 * scripts a test puts there with fake(); open_file runs them, and the test reads their arguments
 * back through calls(). A launcher that is not faked counts as not installed, which is how the
 * fallback to `open` and the not-found errors are reached. The EditorConfig tests at the end start
 * nothing and check command overrides, token choice and error texts.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <thread>

#include "services/config/config.hpp"
#include "services/config/editor.hpp"
#include "utils/env.hpp"
#include "support/temp_env.hpp"
#include "utils/json/writer.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = orvanta::utils::json;
namespace cfg = orvanta::services::config;
using cfg::EditorConfig;
using cfg::EditorErrorType;
using cfg::EditorType;
using cfg::OpenEditorError;
using orvanta::testing::read_file;
using orvanta::testing::write_file;

/// Fake launchers on a PATH of their own; each records its arguments, one per line.
class EditorLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        env_.apply();
        fs::create_directories(bin_);
        // An unset PATH is saved as an empty string, since std::string cannot be made from a null
        // pointer; TearDown then puts back an empty PATH.
        saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", bin_.c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

    /// A launcher that logs its arguments to <name>.log and exits with `status`
    /// (for "open", only when its application name is `open_app_ok` does it succeed).
    void fake(const std::string& name, int status, const std::string& open_app_ok = {}) {
        const fs::path log = env_.root() / (name + ".log");
        // One argument per line, so an argument with spaces still shows as one; appending keeps
        // the calls of a whole test in order.
        std::string body = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() + "'; done\n";
        // $2 is the name in `open -a NAME PATH`. With status 1 and "IntelliJ IDEA CE" accepted, a
        // call with "IntelliJ IDEA" falls through to exit 1 and the next one leaves here with 0.
        if (!open_app_ok.empty()) body += "[ \"$2\" = '" + open_app_ok + "' ] && exit 0\n";
        body += "exit " + std::to_string(status) + "\n";
        write_file(bin_ / name, body);
        ::chmod((bin_ / name).c_str(), 0755);
    }
    std::string calls(const std::string& name) {
        const fs::path log = env_.root() / (name + ".log");
        return fs::exists(log) ? read_file(log) : "";
    }

    // Must stay ahead of bin_, whose initializer calls env_.root(): members are built in the order
    // of declaration.
    orvanta::testing::TestEnv env_;
    fs::path bin_ = env_.root() / "bin";
    std::string saved_path_;
};

OpenEditorError open_error(const EditorConfig& editor, const std::string& path) {
    try {
        editor.open_file(path);
    } catch (const OpenEditorError& e) {
        return e;
    }
    // Fails the test without ending it; the error below just gives the caller something to go on
    // with.
    ADD_FAILURE() << "opened";
    return OpenEditorError::unknown(EditorType::VsCode, "none");
}

TEST_F(EditorLaunch, CustomCommandIsSplitAndStartedWithoutAShell) {
    fake("myedit", 0);
    EditorConfig e{EditorType::Custom, "  myedit \t  --wait   "};
    EXPECT_EQ(e.get_command(), (std::vector<std::string>{"myedit", "--wait"}));
    // The space and the semicolon would mean something to a shell; passed as one argument they
    // arrive unchanged and no file `pwned` appears.
    e.open_file("/tmp/a b; touch pwned");
    EXPECT_EQ(calls("myedit"), "--wait\n/tmp/a b; touch pwned\n");
    EXPECT_FALSE(fs::exists("pwned"));

    // The ideographic and no-break spaces, given as UTF-8 bytes, separate words too.
    EXPECT_EQ((EditorConfig{EditorType::Custom, "ed\xe3\x80\x80-x\xc2\xa0y"}.get_command()),
              (std::vector<std::string>{"ed", "-x", "y"}));
}

TEST_F(EditorLaunch, CustomWithoutCommandTriesCodeOnly) {
    // `open` would succeed here, so its empty log shows that it is not tried for a custom editor.
    fake("open", 0);
    const auto err = open_error(EditorConfig{EditorType::Custom, std::nullopt}, "/tmp/x");
    EXPECT_EQ(err.error_type, EditorErrorType::NotFound);
    EXPECT_EQ(err.message, "Failed to open Custom Editor");
    EXPECT_EQ(err.install_url, std::nullopt);
    EXPECT_EQ(err.help_text, std::optional<std::string>("Custom Editor may not be installed or not in your PATH."));
    EXPECT_EQ(calls("open"), "");
}

TEST_F(EditorLaunch, BlankCustomCommandFailsAtOnce) {
    // A blank command is not the same as none: the error is Unknown, where std::nullopt above
    // gives NotFound.
    for (const char* blank : {"", "  \t\n"}) {
        const auto err = open_error(EditorConfig{EditorType::Custom, std::string(blank)}, "/tmp/x");
        EXPECT_EQ(err.error_type, EditorErrorType::Unknown);
        EXPECT_STREQ(err.what(), "Failed to open Custom Editor: No editor command configured");
    }
}

TEST_F(EditorLaunch, FallsBackToTheApplicationOpener) {
    // Xcode's own command, xed, is not in the folder, so the launch goes on to `open`.
    fake("open", 0);
    EditorConfig{EditorType::Xcode, std::nullopt}.open_file("/tmp/proj");
    EXPECT_EQ(calls("open"), "-a\nXcode\n/tmp/proj\n");
}

TEST_F(EditorLaunch, SecondApplicationNameIsTried) {
    fake("open", 1, "IntelliJ IDEA CE");
    EditorConfig{EditorType::IntelliJIDEA, std::nullopt}.open_file("/p");
    EXPECT_EQ(calls("open"), "-a\nIntelliJ IDEA\n/p\n-a\nIntelliJ IDEA CE\n/p\n");
}

TEST_F(EditorLaunch, AFailingLauncherMovesOnAndEndsNotFound) {
    // A launcher that starts but exits with 1 counts as a failed try, like a missing one.
    fake("code", 1);
    fake("open", 1);
    const auto err = open_error(EditorConfig{}, "/p");
    EXPECT_EQ(err.error_type, EditorErrorType::NotFound);
    EXPECT_EQ(err.editor_type, "VS Code");
    ASSERT_TRUE(err.install_url);
    EXPECT_EQ(calls("code"), "/p\n");
    EXPECT_EQ(calls("open"), "-a\nVisual Studio Code\n/p\n");
}

TEST_F(EditorLaunch, PermissionDenied) {
    // Present but not executable: the error has to say so instead of reporting the editor as not
    // found.
    write_file(bin_ / "cursor", "#!/bin/sh\nexit 0\n");
    ::chmod((bin_ / "cursor").c_str(), 0644);
    const auto err = open_error(EditorConfig{EditorType::Cursor, std::nullopt}, "/p");
    EXPECT_EQ(err.error_type, EditorErrorType::PermissionDenied);
    EXPECT_EQ(json::to_compact(json::to_json(err)),
              R"({"editor_type":"Cursor","error_type":"PERMISSION_DENIED","message":"Permission denied when opening )"
              R"(Cursor","install_url":null,"help_text":"Check file permissions and try again."})");
}

// The launch and the defaults read the environment under the lock its writers take:
// while variables come and go, neither walks a freed environment.
TEST_F(EditorLaunch, LaunchesAndDefaultsDoNotRaceEnvironmentWriters) {
    fake("myedit", 0);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            // 300 names set and then removed, over and over, make the environment grow and shrink
            // while others read it.
            orvanta::utils::env::set("ORVANTA_GROW_" + std::to_string(i % 300), std::string(64, 'x'));
            if (i % 300 == 299)
                for (int k = 0; k < 300; ++k) orvanta::utils::env::unset("ORVANTA_GROW_" + std::to_string(k));
        }
    });
    std::thread defaults([&] {
        while (!stop)
            EXPECT_EQ(cfg::Config::defaults().default_projects_location, (env_.home() / "OrvantaProjects").string());
    });
    const EditorConfig e{EditorType::Custom, "myedit"};
    for (int i = 0; i < 30; ++i) e.open_file("/p");
    stop = true;
    writer.join();
    defaults.join();
    // The writer can stop midway through a round, so any of the 300 names may still be set.
    for (int k = 0; k < 300; ++k) orvanta::utils::env::unset("ORVANTA_GROW_" + std::to_string(k));
    const std::string logged = calls("myedit");
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 30);
}

TEST_F(EditorLaunch, APathThatLooksLikeAnOptionStaysAPath) {
    fake("zed", 0);
    // The ./ in front keeps the launcher from reading the path as an option.
    EditorConfig{EditorType::Zed, std::nullopt}.open_file("--help");
    EXPECT_EQ(calls("zed"), "./--help\n");
}

TEST_F(EditorLaunch, AwaitableFormAwaitsTheLauncher) {
    fake("code", 0);
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, cfg::open_file_async(EditorConfig{}, "/q"), boost::asio::use_future);
    // Returns once the coroutine has ended and no work is left; get() then rethrows whatever it
    // threw.
    io.run();
    done.get();
    EXPECT_EQ(calls("code"), "/q\n");
}

TEST(EditorConfig, WithCustomCommand) {
    const EditorConfig base{EditorType::VsCode, "keep me"};
    EXPECT_EQ(base.with_custom_command("ZED", std::nullopt), (EditorConfig{EditorType::Zed, "keep me"}));
    EXPECT_EQ(base.with_custom_command("zed", std::nullopt).editor_type, EditorType::VsCode);
    EXPECT_EQ(base.with_custom_command("NOPE", std::nullopt).editor_type, EditorType::VsCode);
    // An empty string replaces the base's command, while std::nullopt keeps it.
    EXPECT_EQ(base.with_custom_command("INTELLI_J_I_D_E_A", std::string("")),
              (EditorConfig{EditorType::IntelliJIDEA, ""}));
    EXPECT_EQ(base.with_custom_command(std::nullopt, std::nullopt), base);
    EXPECT_EQ((EditorConfig{EditorType::Xcode, std::nullopt}.get_command()), std::vector<std::string>{"xed"});
}

TEST(EditorConfig, GitHubToken) {
    cfg::GitHubConfig g;
    EXPECT_EQ(g.token(), std::nullopt);
    g.oauth_token = "gho";
    EXPECT_EQ(g.token(), std::optional<std::string>("gho"));
    // A pat that is set wins over the OAuth token even when it is empty.
    g.pat = "";
    EXPECT_EQ(g.token(), std::optional<std::string>(""));
    g.pat = "ghp";
    EXPECT_EQ(g.token(), std::optional<std::string>("ghp"));
}

TEST(EditorConfig, ErrorTexts) {
    const auto zed = OpenEditorError::not_found(EditorType::Zed);
    EXPECT_EQ(zed.help_text, std::optional<std::string>("Zed may not be installed or not in your PATH."));
    const auto unknown = OpenEditorError::unknown(EditorType::PyCharm, "boom");
    EXPECT_EQ(json::to_compact(json::to_json(unknown)),
              R"({"editor_type":"PyCharm","error_type":"UNKNOWN","message":"Failed to open PyCharm: boom",)"
              R"("install_url":null,"help_text":null})");
}

}  // namespace
