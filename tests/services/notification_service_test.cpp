// Sounds and desktop notifications: the completion texts, the cached files and
// what each platform layer would start.

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/recording_notifier.hpp"
#include "support/temp_env.hpp"
#include "utils/embedded_assets.hpp"

namespace orvanta::testing {
namespace {

namespace n = services::notifications;
using db::models::ExecutionProcessStatus;
using services::config::SoundFile;

// Drives the coroutine on the calling thread: io.run() returns when no work is left, so the future
// is ready by the time it is read. get() rethrows an exception from the coroutine.
template <class T>
T run(boost::asio::awaitable<T> op) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    io.run();
    return fut.get();
}

// The service shares its player and notifier with the fixture, so tests read from these recorders
// what the service asked for without a sound or a popup.
class NotificationServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.apply();
        const char* path = std::getenv("PATH");
        saved_path_ = path ? path : "";
    }
    void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

    db::models::ExecutionContext context(ExecutionProcessStatus status) {
        db::models::ExecutionContext c;
        c.execution_process.status = status;
        // The quotes in the title show that it reaches the notice unchanged; escaping is left to
        // the platform layers tested further down.
        c.task.title = "Fix \"login\"";
        c.chat.id = utils::Uuid::new_v4();
        c.chat.branch = "fix-login-1a2b";
        c.chat.executor_profile_id = utils::json::Json::parse(R"({"executor":"GEMINI"})");
        return c;
    }

    std::filesystem::path cache() const { return env_.root() / "cache" / "utils"; }

    TestEnv env_;
    std::string saved_path_;
    std::shared_ptr<RecordingPlayer> player_ = std::make_shared<RecordingPlayer>();
    std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
    // Must stay below player_ and notifier_: members are initialised in declaration order, and the
    // service is built from both.
    n::NotificationService service_{player_, notifier_};
};

TEST_F(NotificationServiceTest, CompletionNoticeFollowsTheOutcome) {
    struct Case {
        ExecutionProcessStatus status;
        const char* first_line;  // nullptr: nothing is shown
        bool sound;
    };
    // Killed is shown but makes no sound, while Running, which is not an end state, does neither.
    const Case cases[] = {
        {ExecutionProcessStatus::Completed, "\u2705 'Fix \"login\"' completed successfully", true},
        {ExecutionProcessStatus::Failed, "\u274C 'Fix \"login\"' execution failed", true},
        {ExecutionProcessStatus::Killed, "\U0001F6D1 'Fix \"login\"' execution cancelled by user", false},
        {ExecutionProcessStatus::Running, nullptr, false},
    };
    services::config::Config config;
    config.notifications.sound_enabled = true;
    config.notifications.push_enabled = true;
    config.notifications.sound_file = SoundFile::Bells;
    services::config::SharedConfig shared(config, env_.root() / "config.json");
    // Running totals, because the recorders are not emptied between cases. After the four rows
    // they stand at 3 shown and 2 played.
    std::size_t shown = 0;
    std::size_t played = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.status));
        run(service_.notify_execution_halted(shared, context(c.status)));
        if (c.first_line) ++shown;
        if (c.sound) ++played;
        // ASSERT rather than EXPECT: with a notice missing, back() below would read an empty list
        // or an earlier case's entry.
        ASSERT_EQ(notifier_->shown().size(), shown);
        ASSERT_EQ(player_->played().size(), played);
        if (c.first_line) {
            const auto last = notifier_->shown().back();
            EXPECT_EQ(last.title, "Task Complete: Fix \"login\"");
            EXPECT_EQ(last.message, std::string(c.first_line) + "\nBranch: fix-login-1a2b\nExecutor: GEMINI");
        }
    }
    // What is played is the cached copy, whose name is built from the chosen sound: Bells gives
    // sound-bells.wav.
    EXPECT_EQ(player_->played().front(), cache() / "sound-bells.wav");
}

TEST_F(NotificationServiceTest, ChannelsFollowTheirSwitchesAndNothingIsWrittenWhenBothAreOff) {
    // The fields are, in order, the sound switch, the push switch and the sound file.
    services::config::NotificationConfig off{false, false, SoundFile::Chime};
    run(service_.notify(off, "t", "m"));
    EXPECT_TRUE(notifier_->shown().empty());
    EXPECT_TRUE(player_->played().empty());
    // The cache folder itself must be absent, so a disabled sound does not even get its file
    // extracted.
    EXPECT_FALSE(std::filesystem::exists(cache()));

    services::config::NotificationConfig push_only{false, true, SoundFile::Chime};
    run(service_.notify(push_only, "t", "m"));
    EXPECT_EQ(notifier_->shown().size(), 1u);
    EXPECT_TRUE(player_->played().empty());
}

TEST_F(NotificationServiceTest, CachedSoundIsWrittenOnlyWhenMissingOrEmpty) {
    // No cache folder yet: it is made with its parents.
    const auto path = n::cached_sound_path(SoundFile::Chime, cache());
    EXPECT_EQ(path, cache() / "sound-chime.wav");
    // The embedded asset gives the expected size, so the check holds when the sound is replaced by
    // another.
    const auto embedded = *utils::assets::SoundAssets::get("chime.wav");
    EXPECT_EQ(std::filesystem::file_size(path), embedded.size());

    { std::ofstream(path, std::ios::trunc); }
    // The file was just cut to zero bytes, as an interrupted write might leave it, so it has to be
    // written again.
    n::cached_sound_path(SoundFile::Chime, cache());
    EXPECT_EQ(std::filesystem::file_size(path), embedded.size());

    { std::ofstream(path, std::ios::trunc) << "other"; }
    n::cached_sound_path(SoundFile::Chime, cache());
    // "other" is 5 bytes long. A file with content is kept as it is, without being compared with
    // the embedded sound.
    EXPECT_EQ(std::filesystem::file_size(path), 5u);

    // A cache folder that cannot be made: the sound is skipped, the notification still shows.
    n::NotificationService blocked(player_, notifier_, env_.root() / "file-not-folder" / "x");
    { std::ofstream(env_.root() / "file-not-folder") << "x"; }
    services::config::NotificationConfig both{true, true, SoundFile::Tone};
    // A plain file now stands where the cache's parent folder would be, so making "x" below it
    // fails. The error must stay within the sound's part and not escape from notify.
    run(blocked.notify(both, "t", "m"));
    EXPECT_TRUE(player_->played().empty());
    EXPECT_EQ(notifier_->shown().size(), 1u);
}

TEST_F(NotificationServiceTest, PlatformLayersStartTheirProgramsWithSafeArguments) {
    // The launcher records commands instead of running them, so the layers for all platforms can
    // be tested on one machine.
    auto launcher = std::make_shared<RecordingLauncher>();
    // The title holds a quote, a backslash, a line feed and a carriage return. The first two are
    // escaped for AppleScript, the line feed becomes a space and the carriage return is dropped,
    // so "d\re" ends as "de".
    n::OsascriptNotifier(launcher, "osascript").show("a\"b\\c\nd\re", "line1\nline2");
    n::AfplayPlayer(launcher, "afplay").play("/c/sound-chime.wav");
    // A path holding a quote and a dollar sign reaches PowerShell as one literal.
    n::PowerShellPlayer(launcher, "powershell.exe", nullptr).play("/c/it's $HOME/s.wav");
    // The title starts with a dash on purpose, as it could be taken for an option.
    n::NotifySendNotifier(launcher, "notify-send").show("-title", "body");
    n::ToastNotifier(launcher, "powershell.exe", nullptr).show("t\r\nx", "m\ny");

    const auto started = launcher->started();
    // The entries are indexed below in the order of the calls above, so a missing one must end the
    // test here.
    ASSERT_EQ(started.size(), 5u);
    EXPECT_EQ(started[0].args, (std::vector<std::string>{
                                   "-e", "display notification \"line1 line2\" with title \"a\\\"b\\\\c de\" sound name \"Glass\""}));
    EXPECT_EQ(started[1].program, "afplay");
    EXPECT_EQ(started[1].args, std::vector<std::string>{"/c/sound-chime.wav"});
    // Inside single quotes PowerShell does not expand $HOME, and a quote is written as two, so
    // it's becomes it''s.
    EXPECT_EQ(started[2].args,
              (std::vector<std::string>{"-c", "(New-Object Media.SoundPlayer '/c/it''s $HOME/s.wav').PlaySync()"}));
    // The "--" ends the options, so "-title" is read as plain text.
    EXPECT_EQ(started[3].args, (std::vector<std::string>{"--expire-time=10000", "--", "-title", "body"}));
    // The texts travel as separate arguments to a script file and not inside a command string. The
    // "\r\n" in the title leaves a single space.
    EXPECT_EQ(started[4].args, (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                                                         (cache() / "toast-notification.ps1").string(), "-Title",
                                                         "t x", "-Message", "m y"}));
    // The script must already be in the cache with content, as the command refers to it by path.
    EXPECT_GT(std::filesystem::file_size(cache() / "toast-notification.ps1"), 0u);
}

TEST_F(NotificationServiceTest, LinuxPlayerTakesTheFirstPlayerOnPath) {
    const auto bin = env_.root() / "bin";
    std::filesystem::create_directories(bin);
    { std::ofstream(bin / "aplay") << "#!/bin/sh\n"; }
    ::chmod((bin / "aplay").c_str(), 0755);
    ::setenv("PATH", bin.c_str(), 1);
    auto launcher = std::make_shared<RecordingLauncher>();
    // paplay comes first in the list but is not on PATH, so the next candidate is taken and
    // started by its full path.
    n::LinuxPlayer(launcher, {"paplay", "aplay"}).play("/c/s.wav");
    ASSERT_EQ(launcher->started().size(), 1u);
    EXPECT_EQ(launcher->started()[0].program, (bin / "aplay").string());

    // A player installed meanwhile is found once the search path changes (or the
    // kept answer has aged).
    const auto more = env_.root() / "more";
    std::filesystem::create_directories(more);
    { std::ofstream(more / "paplay") << "#!/bin/sh\n"; }
    ::chmod((more / "paplay").c_str(), 0755);
    n::LinuxPlayer(launcher, {"paplay", "aplay"}).play("/c/s.wav");
    // paplay exists by now, but its folder is not on PATH yet, so the answer stays the same.
    EXPECT_EQ(launcher->started().back().program, (bin / "aplay").string());
    ::setenv("PATH", (bin.string() + ":" + more.string()).c_str(), 1);
    n::LinuxPlayer(launcher, {"paplay", "aplay"}).play("/c/s.wav");
    // The order of the list outranks the order of PATH: aplay's folder comes first there, yet
    // paplay wins.
    EXPECT_EQ(launcher->started().back().program, (more / "paplay").string());
}

// A long pass sends thousands of notices: a missing notifier is searched for and
// reported once, not once per notice, and a program that fails to start is
// reported each time.
TEST_F(NotificationServiceTest, AMissingProgramIsReportedOncePerSearch) {
    const auto bin = env_.root() / "empty-bin";
    std::filesystem::create_directories(bin);
    ::setenv("PATH", bin.c_str(), 1);
    // The real launcher is used here, because the remembering of failed searches under test is its
    // own.
    n::ProcessLauncher launcher;
    std::vector<std::string> failures;
    for (int i = 0; i < 3; ++i)
        launcher.launch(utils::process::Command{"orvanta-no-such-notifier", {}, std::nullopt, {}},
                        [&](std::string why) { failures.push_back(why); });
    // Three launches give one report; the other two do not call back.
    EXPECT_EQ(failures, (std::vector<std::string>{"orvanta-no-such-notifier not found"}));

    // A file created this way has no execute permission. It is given by its full path, so it is
    // the start that fails and not a search.
    const auto not_runnable = env_.root() / "not-runnable";
    { std::ofstream(not_runnable) << "#!/bin/sh\n"; }
    failures.clear();
    for (int i = 0; i < 2; ++i)
        launcher.launch(utils::process::Command{not_runnable.string(), {}, std::nullopt, {}},
                        [&](std::string why) { failures.push_back(why); });
    // Two launches give two reports, since a failed start is not remembered like a failed search.
    EXPECT_EQ(failures.size(), 2u);
}

TEST_F(NotificationServiceTest, WslPathsAskPowerShellOnceAndPutTheRootBeforeTheWholePath) {
    const auto bin = env_.root() / "bin";
    std::filesystem::create_directories(bin);
    // The fake PowerShell appends one "x" to this file per run, which makes the file a counter. It
    // prints the root with spaces around it and a backslash at its end.
    const auto count = env_.root() / "asked";
    { std::ofstream(bin / "powershell.exe") << "#!/bin/sh\necho x >> '" << count.string() << "'\nprintf '%s\\n' '  \\\\wsl$\\Debian\\  '\n"; }
    ::chmod((bin / "powershell.exe").c_str(), 0755);
    n::WslPaths paths((bin / "powershell.exe").string());
    EXPECT_EQ(paths.wsl_to_windows_path("relative/x"), "relative/x");
    // A relative path comes back unchanged, and the missing counter shows that PowerShell was not
    // asked for it.
    EXPECT_FALSE(std::filesystem::exists(count));
    // The surrounding spaces are trimmed but the root's last backslash stays, and the whole path
    // follows with its own leading slash and its separators as they were. That gives
    // "Debian\/home".
    EXPECT_EQ(paths.wsl_to_windows_path("/home/u/a.wav"), "\\\\wsl$\\Debian\\/home/u/a.wav");
    EXPECT_EQ(paths.wsl_to_windows_path("/b"), "\\\\wsl$\\Debian\\/b");
    std::ifstream in(count);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    // Two absolute paths were converted, yet a single "x" is there: the second conversion used the
    // root kept from the first.
    EXPECT_EQ(all, "x\n");

    // A failed lookup is remembered too.
    n::WslPaths missing((env_.root() / "none").string());
    // Without a root an absolute path gives no value, rather than the unconverted path, so a
    // caller can tell that the conversion failed.
    EXPECT_FALSE(missing.wsl_to_windows_path("/a"));
    EXPECT_FALSE(missing.get_wsl_root_path());
}

}  // namespace
}  // namespace orvanta::testing
