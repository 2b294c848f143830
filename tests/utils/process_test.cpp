#include "utils/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "async_test_util.hpp"
#include "support/temp_env.hpp"
#include "support/wait.hpp"
#include "utils/env.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace orvanta::utils;
using namespace std::chrono_literals;
using orvanta::testing::read_file;
using orvanta::testing::run_async;
using orvanta::testing::TestEnv;
using orvanta::testing::wait_until;
using orvanta::testing::write_file;
using process::Child;
using process::Command;

Command sh(std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}, {}, {}}; }

// Whether `pid` names a process that has not ended (a zombie has).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

pid_t read_pid(const fs::path& file) {
    pid_t pid = -1;
    std::ifstream(file) >> pid;
    return pid;
}

// Exits are awaited on the runtime: twenty children waited for at once on one thread,
// each let go only once the wait of the one after it has ended, so that every wait
// ends while all those before it are still out; and a wait that outlasts its deadline
// gives nothing at the deadline, the child still running.
TEST(ProcessTest, ExitsAreAwaitedOnOneThreadWithADeadline) {
    TestEnv env;
    constexpr int kChildren = 20;
    const auto gate = [&](int i) { return env.root() / ("gate-" + std::to_string(i)); };
    asio::io_context ctx;
    struct Outcome {
        std::vector<std::optional<process::ExitStatus>> statuses;
        std::vector<std::string> out_of_turn;
    };
    auto many = [&]() -> asio::awaitable<Outcome> {
        const auto ex = co_await asio::this_coro::executor;
        std::vector<Child> children;
        for (int i = 0; i < kChildren; ++i) {
            children.push_back(process::spawn(ex, sh("while [ ! -e '" + gate(i).string() + "' ]; do sleep 0.02; done; exit " +
                                                     std::to_string(i))));
        }
        std::vector<std::future<std::optional<process::ExitStatus>>> waits;
        for (auto& c : children) waits.push_back(asio::co_spawn(ex, c.wait_for(120s), asio::use_future));
        Outcome out;
        out.statuses.resize(kChildren);
        asio::steady_timer timer(ex);
        // The last child first: a wait that held the thread would keep the gates shut.
        for (int i = kChildren - 1; i >= 0; --i) {
            write_file(gate(i), "");
            auto& w = waits[static_cast<std::size_t>(i)];
            while (w.wait_for(0s) != std::future_status::ready) {
                timer.expires_after(5ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
            out.statuses[static_cast<std::size_t>(i)] = w.get();
            for (int k = 0; k < i; ++k) {
                if (waits[static_cast<std::size_t>(k)].wait_for(0s) == std::future_status::ready)
                    out.out_of_turn.push_back(std::to_string(k) + " ended before its gate opened");
            }
        }
        co_return out;
    };
    const auto outcome = run_async(ctx, many(), 240s);
    EXPECT_EQ(outcome.out_of_turn, std::vector<std::string>{});
    ASSERT_EQ(outcome.statuses.size(), static_cast<std::size_t>(kChildren));
    for (int i = 0; i < kChildren; ++i) {
        ASSERT_TRUE(outcome.statuses[static_cast<std::size_t>(i)]) << i;
        EXPECT_EQ(outcome.statuses[static_cast<std::size_t>(i)]->code, i);
    }

    // The child never ends by itself: a wait that gives anything back gave it at its deadline.
    auto short_wait = [&]() -> asio::awaitable<std::tuple<bool, std::chrono::steady_clock::duration, std::optional<process::ExitStatus>>> {
        Child c = process::spawn(co_await asio::this_coro::executor, sh("exec sleep 3600"));
        const auto began = std::chrono::steady_clock::now();
        const auto s = co_await c.wait_for(200ms);
        const auto took = std::chrono::steady_clock::now() - began;
        const auto killed = co_await c.kill();
        co_return std::make_tuple(s.has_value(), took, killed);
    };
    const auto [ended, took, killed] = run_async(ctx, short_wait(), 120s);
    EXPECT_FALSE(ended);
    EXPECT_GE(took, 200ms);
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->signal, SIGKILL) << "the child ended before the kill that followed the wait";
}

// The one escalation: SIGINT, then SIGTERM, then SIGKILL, each to the whole group, so
// a child that ignores the first two still goes, and hears them in that order.
TEST(ProcessTest, EscalationReachesAChildThatIgnoresInterruptAndTerminate) {
    TestEnv env;
    const fs::path heard = env.root() / "heard";
    const fs::path ready = env.root() / "ready";
    asio::io_context ctx;
    auto stop = [&]() -> asio::awaitable<std::optional<process::ExitStatus>> {
        Child c = process::spawn(co_await asio::this_coro::executor,
                                 sh("trap 'echo INT >> " + heard.string() + "' INT; trap 'echo TERM >> " +
                                    heard.string() + "' TERM; : > " + ready.string() +
                                    "; while :; do sleep 0.05; done"));
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!fs::exists(ready)) {
            timer.expires_after(5ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        std::vector<Child::StopStep> steps{{SIGINT, 300ms}, {SIGTERM, 300ms}};
        auto stopping = c.stop_group(std::move(steps));
        co_return co_await std::move(stopping);
    };
    const auto status = run_async(ctx, stop(), 20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_EQ(read_file(heard), "INT\nTERM\n");
    EXPECT_EQ(Child::default_stop_steps().size(), 2u);
    EXPECT_EQ(Child::default_stop_steps()[0].signal, SIGINT);
    EXPECT_EQ(Child::default_stop_steps()[1].signal, SIGTERM);
}

// Stopping reaches what the child started; a capture whose leader exited kills what it
// left holding its outputs rather than waiting for it.
TEST(ProcessTest, GroupStopReachesGrandchildren) {
    TestEnv env;
    const fs::path pid_file = env.root() / "grandchild";
    asio::io_context ctx;
    auto stop = [&]() -> asio::awaitable<void> {
        Child c = process::spawn(co_await asio::this_coro::executor,
                                 sh("sleep 60 & echo $! > " + pid_file.string() + "; wait"));
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (read_pid(pid_file) <= 0) {
            timer.expires_after(5ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        auto stopping = c.stop_group();
        (void)co_await std::move(stopping);
    };
    run_async(ctx, stop(), 20s);
    const pid_t grandchild = read_pid(pid_file);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(wait_until([&] { return !running(grandchild); }, 10s));

    const fs::path left = env.root() / "left";
    // Had the capture waited for the child left behind, it would have reached its own
    // time-out, short of that child's 60 s, and said so.
    const auto r = process::run_capture(sh("echo out; (sleep 60; echo late) & echo $! > " + left.string()), 30s);
    EXPECT_TRUE(r.success());
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.stdout_bytes, "out\n");
    EXPECT_TRUE(wait_until([&] { return read_pid(left) > 0 && !running(read_pid(left)); }, 10s));

    // A deadline stops the whole group too, and says so.
    const auto late = process::run_capture(sh("echo begun; sleep 60"), 300ms);
    EXPECT_TRUE(late.timed_out);
    EXPECT_FALSE(late.success());
    EXPECT_EQ(late.stdout_bytes, "begun\n");
}

// One PATH search: empty entries never mean the current folder, a file that may not run
// is passed over (and named as the reason), and the login shells' entries reach the
// search and the children without being written into the process environment.
TEST(ProcessTest, PathSearchAndTheEnvironmentChildrenGet) {
    TestEnv env;
    env.apply();
    const auto saved_path = env::get("PATH");
    process::clear_login_path();
    const fs::path early = env.root() / "early";
    const fs::path tools = env.root() / "tools";
    const fs::path login = env.root() / "login";
    write_file(early / "tool", "not a program\n");
    write_file(tools / "tool", "#!/bin/sh\nexit 0\n");
    fs::permissions(tools / "tool", fs::perms::owner_all);
    write_file(login / "late", "#!/bin/sh\nexit 0\n");
    fs::permissions(login / "late", fs::perms::owner_all);
    write_file(env.root() / "here", "#!/bin/sh\nexit 0\n");
    fs::permissions(env.root() / "here", fs::perms::owner_all);
    env::set("PATH", early.string() + "::" + tools.string() + ":/usr/bin:/bin");

    int error = 0;
    EXPECT_EQ(process::find_program("tool", error), tools / "tool");
    EXPECT_FALSE(process::find_program("plain-missing", error));
    EXPECT_EQ(error, ENOENT);
    env::set("PATH", early.string());
    EXPECT_FALSE(process::find_program("tool", error));
    EXPECT_EQ(error, EACCES);
    env::set("PATH", early.string() + "::" + tools.string() + ":/usr/bin:/bin");
    const fs::path cwd = fs::current_path();
    fs::current_path(env.root());
    EXPECT_FALSE(process::find_in_path("here"));
    EXPECT_EQ(process::find_in_path("./here"), env.root() / "./here");
    fs::current_path(cwd);

    EXPECT_FALSE(process::find_in_path("late"));
    const auto changed = process::add_login_path(login.string() + ":/usr/bin");
    ASSERT_TRUE(changed);
    EXPECT_EQ(process::find_in_path("late"), login / "late");
    EXPECT_FALSE(process::add_login_path(login.string()));
    EXPECT_EQ(*env::get("PATH"), early.string() + "::" + tools.string() + ":/usr/bin:/bin");

    // The child's environment is a copy: what a command sets stays in its child, and the
    // child gets the search path.
    Command print = sh("printf '%s|%s' \"$ORVANTA_ONLY_CHILD\" \"$PATH\"");
    print.env.emplace_back("ORVANTA_ONLY_CHILD", "mine");
    const auto r = process::run_capture(print, 10s);
    EXPECT_EQ(r.stdout_bytes, "mine|" + process::search_path());
    EXPECT_NE(process::search_path().find(login.string()), std::string::npos);
    EXPECT_FALSE(env::get("ORVANTA_ONLY_CHILD"));

    process::clear_login_path();
    if (saved_path) env::set("PATH", *saved_path);
}

// A NUL cannot travel in an argument vector: refused before anything starts.
TEST(ProcessTest, ValuesWithNulAreRefused) {
    asio::io_context ctx;
    Command cmd = sh("exit 0");
    cmd.args.push_back(std::string("a\0b", 3));
    EXPECT_THROW((void)process::spawn(ctx.get_executor(), cmd), process::SpawnError);
    Command missing{"/nonexistent/program", {}, {}, {}};
    try {
        (void)process::spawn(ctx.get_executor(), missing);
        ADD_FAILURE() << "started a missing program";
    } catch (const process::SpawnError& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
}

}  // namespace

namespace fd_inheritance {

// The descriptors of process `pid` with what each names, read from outside it so that
// the reading itself adds none.
std::map<int, std::string> descriptors_of(pid_t pid) {
    std::map<int, std::string> out;
    const fs::path dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::error_code ec;
        const auto target = fs::read_symlink(entry.path(), ec);
        out[std::stoi(entry.path().filename().string())] = ec ? "?" : target.string();
    }
    return out;
}

// The descriptors of a started `sleep` once it is asleep: while the loader and the
// locale set-up run, the child briefly holds files of its own opening.
std::map<int, std::string> descriptors_once_asleep(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    const bool asleep = wait_until([&] {
        std::ifstream in(path);
        long number = -1;
        return static_cast<bool>(in >> number) && (number == SYS_clock_nanosleep || number == SYS_nanosleep);
    });
    EXPECT_TRUE(asleep) << path;
    return descriptors_of(pid);
}

// Descriptors as a library that knows nothing of close-on-exec leaves them: a
// listening socket, a file and both ends of a pipe.
struct LeakyDescriptors {
    std::vector<int> fds;
    LeakyDescriptors() {
        const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listening, 1), 0);
        fds.push_back(listening);
        fds.push_back(::open("/proc/self/status", O_RDONLY));
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        fds.insert(fds.end(), {ends[0], ends[1]});
        for (int fd : fds) EXPECT_EQ(::fcntl(fd, F_GETFD), 0) << fd;
    }
    ~LeakyDescriptors() {
        for (int fd : fds) ::close(fd);
    }
};

using process::SpawnOptions;
using process::Stream;

SpawnOptions streams(Stream in, Stream out, Stream err) {
    SpawnOptions o;
    o.in = in;
    o.out = out;
    o.err = err;
    return o;
}

// Each kind of child the server starts holds its three streams and nothing else,
// while the server holds a listening socket, files and pipes without close-on-exec.
TEST(ProcessTest, ChildrenHoldOnlyTheirThreeStreams) {
    // The three streams exist whatever the test runner gave us, so that none of the
    // descriptors below takes their place.
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0) {
            ASSERT_EQ(::open("/dev/null", O_RDWR), fd);
        }
    }
    LeakyDescriptors leaky;

    struct Case {
        const char* kind;
        SpawnOptions options;
    };
    const std::vector<Case> cases = {
        {"agent or script with input", streams(Stream::Piped, Stream::Piped, Stream::Piped)},
        {"agent without input", streams(Stream::Null, Stream::Piped, Stream::Piped)},
        {"git, through capture", streams(Stream::Inherit, Stream::Piped, Stream::Piped)},
        {"editor or notification", streams(Stream::Inherit, Stream::Inherit, Stream::Inherit)},
        {"browser opener", streams(Stream::Null, Stream::Null, Stream::Null)},
    };
    asio::io_context ctx;
    for (const auto& c : cases) {
        auto child = process::spawn(ctx.get_executor(), Command{"/bin/sleep", {"30"}, {}, {}}, c.options);
        const auto held = descriptors_once_asleep(child.id());
        EXPECT_EQ(held.size(), 3u) << c.kind;
        for (const auto& [fd, target] : held) EXPECT_LT(fd, 3) << c.kind << ": " << fd << " -> " << target;
        (void)run_async(ctx, child.kill());
    }

    // A terminal's shell: its terminal on all three, not even the master.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    SpawnOptions tty;
    tty.terminal = slave;
    auto child = process::spawn(ctx.get_executor(), Command{"/bin/sleep", {"30"}, {}, {}}, tty);
    const auto held = descriptors_once_asleep(child.id());
    EXPECT_EQ(held.size(), 3u);
    for (const auto& [fd, target] : held) EXPECT_EQ(target, slave) << fd;
    (void)run_async(ctx, child.kill());
    ::close(master);
}

}  // namespace fd_inheritance
