#include "utils/shell.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "async_test_util.hpp"
#include "log_capture.hpp"
#include "support/marked_processes.hpp"
#include "support/temp_env.hpp"
#include "support/wait.hpp"
#include "utils/blocking.hpp"
#include "utils/env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvanta::utils;
using namespace orvanta::utils::shell;
using orvanta::testing::run_async;
using orvanta::testing::TestEnv;
using orvanta::testing::write_file;

// Restores SHELL and PATH at the end of a test.
class ShellEnv {
public:
    ShellEnv() {
        env_.apply();
        for (const char* k : {"SHELL", "PATH"}) saved_.emplace_back(k, env::get(k));
        process::clear_login_path();
    }
    ~ShellEnv() {
        for (const auto& [k, v] : saved_) {
            if (v) env::set(k, *v);
            else env::unset(k);
        }
        process::clear_login_path();
    }
    TestEnv& env() { return env_; }

    /// An executable script at `<root>/<dir>/<name>` that runs `body` under /bin/sh.
    fs::path script(const std::string& dir, const std::string& name, const std::string& body) {
        const fs::path p = env_.root() / dir / name;
        write_file(p, "#!/bin/sh\n" + body + "\n");
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }

private:
    TestEnv env_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ShellCommandTest, CommandLinesPerShell) {
    ShellEnv se;
    const fs::path home = se.env().home();
    const fs::path zsh = se.script("bin", "zsh", "exit 0");
    const fs::path bash = se.script("bin", "bash", "exit 0");
    const fs::path sh = se.script("bin", "sh", "exit 0");
    const fs::path fish = se.script("bin", "fish", "exit 0");
    const std::string s = "echo \"$HOME\" && ls";

    struct Case {
        const char* name;
        std::optional<std::string> shell;
        bool rc_files;
        std::string program;
        std::vector<std::string> args;
    };
    const std::string zrc = "source " + (home / ".zshrc").string() + "; " + s;
    const std::string brc = "source " + (home / ".bashrc").string() + "; " + s;
    const Case cases[] = {
        {"zsh with .zshrc", zsh.string(), true, zsh.string(), {"-l", "-c", zrc}},
        {"zsh without .zshrc", zsh.string(), false, zsh.string(), {"-l", "-c", s}},
        {"bash with .bashrc", bash.string(), true, bash.string(), {"-l", "-c", brc}},
        {"bash without .bashrc", bash.string(), false, bash.string(), {"-l", "-c", s}},
        {"sh never sources", sh.string(), true, sh.string(), {"-c", s}},
        {"fish is Other", fish.string(), true, fish.string(), {"-c", s}},
        {"unset", std::nullopt, true, "/bin/sh", {"-c", s}},
        {"relative name", std::string("zsh"), true, "/bin/sh", {"-c", s}},
        {"missing file", (se.env().root() / "bin" / "nope").string(), true, "/bin/sh", {"-c", s}},
        {"a folder", (se.env().root() / "bin").string(), true, "/bin/sh", {"-c", s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(home / ".zshrc");
        fs::remove(home / ".bashrc");
        if (c.rc_files) {
            write_file(home / ".zshrc", "");
            write_file(home / ".bashrc", "");
        }
        if (c.shell) env::set("SHELL", *c.shell);
        else env::unset("SHELL");
        const process::Command cmd = get_shell_command(s);
        EXPECT_EQ(cmd.program, c.program);
        EXPECT_EQ(cmd.args, c.args);
        EXPECT_FALSE(cmd.cwd);
        EXPECT_TRUE(cmd.env.empty());
        EXPECT_EQ(get_shell_command_sync(s), cmd);
    }
}

TEST(ShellCommandTest, KindsAndEquality) {
    ShellEnv se;
    const fs::path zsh = se.script("usr/local/bin", "zsh", "exit 0");
    env::set("SHELL", zsh.string());
    const UnixShell cur = UnixShell::current_shell();
    EXPECT_EQ(cur.kind(), UnixShell::Kind::Zsh);
    EXPECT_FALSE(cur == UnixShell(UnixShell::Kind::Zsh, "/bin/zsh"));  // same kind, other path
    EXPECT_TRUE(UnixShell(UnixShell::Kind::Zsh, "/bin/zsh") == UnixShell(UnixShell::Kind::Zsh, "/bin//zsh"));
    EXPECT_FALSE(UnixShell(UnixShell::Kind::Sh, "/bin/zsh") == UnixShell(UnixShell::Kind::Zsh, "/bin/zsh"));
    EXPECT_FALSE(UnixShell::from_path("bin/zsh"));
}

TEST(ShellCommandTest, HomeWithBlankIsQuoted) {
    ShellEnv se;
    const fs::path home = se.env().root() / "my home";
    fs::create_directories(home);
    env::set("HOME", home.string());
    write_file(home / ".zshrc", "");
    const fs::path zsh = se.script("bin", "zsh", "exit 0");
    env::set("SHELL", zsh.string());
    EXPECT_EQ(UnixShell::current_shell().source_command(), "source '" + (home / ".zshrc").string() + "'");
    EXPECT_EQ(quote_word("it's"), "'it'\\''s'");
    EXPECT_EQ(quote_word("/a/b-c_d.e"), "/a/b-c_d.e");
    EXPECT_EQ(quote_word(""), "''");
    EXPECT_FALSE(quote_word(std::string("a\0b", 3)));
}

// Every caller that builds a command line (agents' follow-up arguments, the git commit,
// the shell's start-up file, package installs) quotes through this one function.
TEST(QuoteWordTest, WordsReadBackUnchangedThroughTheShell) {
    const std::pair<std::string, std::string> cases[] = {
        {"/a/b-c_d.e", "/a/b-c_d.e"},
        {"k=v:w+x,y", "k=v:w+x,y"},
        {"a@b", "'a@b'"},
        {"100%", "'100%'"},
        {"", "''"},
        {"it's", "'it'\\''s'"},
        {"$(id) `id` $HOME", "'$(id) `id` $HOME'"},
        {"~root", "'~root'"},
        {"*", "'*'"},
        {"line\nbreak", "'line\nbreak'"},
        {"naïve", "'naïve'"},
    };
    for (const auto& [word, quoted] : cases) {
        ASSERT_EQ(quote_word(word), quoted) << word;
        FILE* out = ::popen(("printf '%s' " + quoted).c_str(), "r");
        ASSERT_NE(out, nullptr);
        std::string read;
        char buf[256];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) read.append(buf, n);
        EXPECT_EQ(::pclose(out), 0) << word;
        EXPECT_EQ(read, word);
    }
    EXPECT_FALSE(quote_word(std::string("a\0b", 3)));
}

TEST(ShellCommandTest, ScriptRunsThroughTheShell) {
    ShellEnv se;
    env::set("SHELL", "/bin/sh");
    // A value from outside stays one argument: the script text is never split.
    process::Command cmd = get_shell_command("printf '%s|' \"$0\" hello; printf 'x y'");
    const auto r = process::run_capture(cmd, std::chrono::seconds(5));
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.stdout_bytes, "/bin/sh|hello|x y");
}

TEST(ShellCommandTest, ChildrenGetStopSignalsBackWhenTheServerIgnoresThem) {
    // A server started in the background of a shell inherits SIGINT ignored; the
    // children it starts must still stop on SIGINT and SIGTERM.
    struct sigaction ignore {}, old_int {}, old_term {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &old_int);
    ::sigaction(SIGTERM, &ignore, &old_term);
    for (const int sig : {SIGINT, SIGTERM}) {
        process::Command cmd{"/bin/sh", {"-c", "kill -" + std::to_string(sig) + " $$; echo survived"}, {}, {}};
        const auto r = process::run_capture(cmd, std::chrono::seconds(5));
        EXPECT_EQ(r.term_signal, sig);
        EXPECT_EQ(r.stdout_bytes, "");
    }
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
}

TEST(ShellCommandTest, PtyShell) {
    ShellEnv se;
    env::set("SHELL", "/bin/sh");
    const PtyShell pty = get_shell_for_pty();
    EXPECT_EQ(pty.program, "/bin/sh");
    EXPECT_EQ(pty.args, std::vector<std::string>{"-l"});
    EXPECT_EQ(pty.name, "sh");
    const std::vector<std::pair<std::string, std::string>> want = {
        {"TERM", "xterm-256color"}, {"LANG", "en_US.UTF-8"}, {"LC_ALL", "en_US.UTF-8"}};
    EXPECT_EQ(pty.env, want);
}

TEST(MergePathsTest, Cases) {
    EXPECT_EQ(merge_paths("/usr/bin::/bin:", "/opt/bin:/usr/bin/"), "/usr/bin:/bin:/opt/bin");
    EXPECT_EQ(merge_paths("", ""), "");
    EXPECT_EQ(merge_paths("/a//b:/a/b", "/a/./b:/c"), "/a//b:/c");
    EXPECT_EQ(merge_paths("rel:rel/", "/x"), "rel:/x");
}

TEST(ResolveExecutableTest, BlankNamesAndAbsolutePaths) {
    ShellEnv se;
    const fs::path marker = se.env().root() / "probed";
    se.script("bin", "zsh", "echo x >> '" + marker.string() + "'; printf '%s' /nowhere");
    env::set("SHELL", (se.env().root() / "bin" / "zsh").string());
    boost::asio::io_context ctx;
    EXPECT_FALSE(run_async(ctx, resolve_executable_path("")));
    EXPECT_FALSE(run_async(ctx, resolve_executable_path("  \t")));
    EXPECT_FALSE(fs::exists(marker));

    const fs::path plain = se.env().root() / "data.txt";
    write_file(plain, "not a program");
    EXPECT_EQ(run_async(ctx, resolve_executable_path(plain.string())), plain);
    EXPECT_FALSE(fs::exists(marker));

    EXPECT_FALSE(run_async(ctx, resolve_executable_path((se.env().root() / "missing").string()),
                           std::chrono::seconds(30)));
    EXPECT_TRUE(fs::exists(marker));  // a miss asks the login shells
}

TEST(ResolveExecutableTest, FoundOnPathWithoutProbing) {
    ShellEnv se;
    const fs::path marker = se.env().root() / "probed";
    se.script("bin", "zsh", "echo x >> '" + marker.string() + "'");
    env::set("SHELL", (se.env().root() / "bin" / "zsh").string());
    const fs::path tool = se.script("tools", "mytool", "exit 0");
    // A file without execute permission earlier on PATH is passed over.
    write_file(se.env().root() / "early" / "mytool", "x");
    env::set("PATH", (se.env().root() / "early").string() + "::" + (se.env().root() / "tools").string());
    EXPECT_EQ(find_in_path("mytool"), tool);
    EXPECT_EQ(resolve_executable_path_blocking("mytool"), tool);
    EXPECT_FALSE(fs::exists(marker));
}

TEST(RefreshPathTest, MergesLoginShellPath) {
    orvanta::testing::LogCaptureGuard logs;
    ShellEnv se;
    const fs::path term_file = se.env().root() / "term";
    const fs::path login_bin = se.env().root() / "login-bin";
    const fs::path tool = se.script("login-bin", "late-tool", "exit 0");
    se.script("bin", "zsh", "printf '%s' \"$TERM\" > '" + term_file.string() + "'; printf '  %s\\n' '" +
                                login_bin.string() + ":/usr/bin'");
    env::set("SHELL", (se.env().root() / "bin" / "zsh").string());
    env::set("PATH", "/usr/bin:/bin");
    boost::asio::io_context ctx;

    const auto fresh = run_async(ctx, get_fresh_path(), std::chrono::seconds(30));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->rfind(login_bin.string() + ":/usr/bin", 0), 0u);  // the current shell comes first
    EXPECT_EQ(orvanta::testing::read_file(term_file), "dumb");

    // The program appears once PATH has been refreshed: in the search path children get,
    // never in the process environment, which other threads read without the lock.
    EXPECT_EQ(run_async(ctx, resolve_executable_path("late-tool"), std::chrono::seconds(30)), tool);
    const std::string merged = process::search_path();
    EXPECT_EQ(merged, merge_paths("/usr/bin:/bin", *fresh));
    EXPECT_EQ(*env::get("PATH"), "/usr/bin:/bin");
    EXPECT_EQ(logs.capture->find(spdlog::level::debug, "Refreshed PATH").size(), 1u);
    process::Command print_path{"/bin/sh", {"-c", "printf '%s' \"$PATH\""}, {}, {}};
    EXPECT_EQ(process::run_capture(print_path, std::chrono::seconds(10)).stdout_bytes, merged);

    // Nothing new: the search path stays, nothing is logged.
    EXPECT_FALSE(run_async(ctx, refresh_path(), std::chrono::seconds(30)));
    EXPECT_EQ(process::search_path(), merged);
    EXPECT_EQ(logs.capture->find(spdlog::level::debug, "Refreshed PATH").size(), 1u);

    // An empty or repeated entry is cleaned up even when the shells add nothing.
    process::clear_login_path();
    env::set("PATH", merged + "::/usr/bin/");
    EXPECT_TRUE(run_async(ctx, refresh_path(), std::chrono::seconds(30)));
    EXPECT_EQ(process::search_path(), merged);
    EXPECT_EQ(*env::get("PATH"), merged + "::/usr/bin/");
}

// Synchronous callers (the git runner, the Cursor executor) get the same answer: a
// program only the login shell's PATH holds is found after one refresh, which asks the
// stand-in login shell once; the next lookup finds it without asking again.
TEST(ResolveExecutableTest, BlockingLookupRefreshesOnceFromTheLoginShell) {
    ShellEnv se;
    const fs::path asked = se.env().root() / "asked";
    const fs::path login_bin = se.env().root() / "login-bin";
    const fs::path tool = se.script("login-bin", "only-in-login", "exit 0");
    const fs::path zsh =
        se.script("bin", "zsh", "echo x >> '" + asked.string() + "'; printf '%s' '" + login_bin.string() + "'");
    env::set("SHELL", zsh.string());
    env::set("PATH", (se.env().root() / "empty").string());
    const auto asked_times = [&] {
        const std::string text = fs::exists(asked) ? orvanta::testing::read_file(asked) : std::string();
        return std::count(text.begin(), text.end(), '\n');
    };

    EXPECT_EQ(resolve_executable_path_blocking("only-in-login"), tool);
    EXPECT_EQ(asked_times(), 1);
    EXPECT_EQ(resolve_executable_path_blocking("only-in-login"), tool);
    EXPECT_EQ(asked_times(), 1) << "a program on the merged PATH is found without asking again";
    // A program no shell knows asks once per lookup, and is not found.
    EXPECT_FALSE(resolve_executable_path_blocking("nowhere-at-all"));
    EXPECT_EQ(asked_times(), 2);
}

// The lookup runs on the blocking pool's threads (git commands do): however many wait
// at once, none waits for work queued behind it on that pool.
TEST(ResolveExecutableTest, BlockingLookupsFillingTheBlockingPoolAllEnd) {
    ShellEnv se;
    const fs::path tool = se.script("tools", "pooled-tool", "exit 0");
    env::set("PATH", (se.env().root() / "tools").string());
    const std::size_t n = 4 * std::max(8u, std::thread::hardware_concurrency() * 2);
    std::atomic<std::size_t> found{0};
    std::atomic<std::size_t> ended{0};
    for (std::size_t i = 0; i < n; ++i) {
        boost::asio::post(orvanta::utils::blocking_pool(), [&] {
            if (resolve_executable_path_blocking("pooled-tool") == tool) ++found;
            ++ended;
        });
    }
    EXPECT_TRUE(orvanta::testing::wait_until([&] { return ended.load() == n; }, std::chrono::seconds(60)));
    EXPECT_EQ(found.load(), n);
}

TEST(RefreshPathTest, HangingLoginShellIsKilledAfterFiveSeconds) {
    orvanta::testing::LogCaptureGuard logs;
    ShellEnv se;
    // The shell notes every signal it is asked to end by: at the limit it is killed,
    // never asked first (which would let a shell that ignores the request run on). It
    // never ends by itself, nor does the sleep it leaves in its group: the probe comes
    // back only because it killed them.
    const fs::path asked = se.env().root() / "asked";
    const fs::path pid = se.env().root() / "pid";
    const std::string note = " >> '" + asked.string() + "'";
    const fs::path zsh = se.script("bin", "zsh",
                                   "echo $$ > '" + pid.string() + "'; trap 'echo INT" + note + "' INT; trap 'echo TERM" +
                                       note + "' TERM; while :; do sleep 1; done");
    env::set("SHELL", zsh.string());
    boost::asio::io_context ctx;
    const auto start = std::chrono::steady_clock::now();
    const auto fresh = run_async(ctx, get_fresh_path(), std::chrono::seconds(120));
    // The shell had its five seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    const auto warnings = logs.capture->find(spdlog::level::warn, "Timed out retrieving PATH from login shell");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(zsh.string()), std::string::npos);
    EXPECT_NE(warnings[0].find("timeout_secs=5"), std::string::npos) << warnings[0];
    // The shell and everything in its group are gone.
    const pid_t shell = static_cast<pid_t>(std::stol(orvanta::testing::read_file(pid)));
    EXPECT_TRUE(orvanta::testing::wait_until([&] { return orvanta::testing::group_ended(shell); }));
    // The fallback shells were still asked (/bin/sh always exists).
    EXPECT_TRUE(fresh);
    EXPECT_FALSE(fs::exists(asked)) << orvanta::testing::read_file(asked);
}

}  // namespace
