#include "utils/process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <set>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/env.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"
#include "utils/unique_fd.hpp"

extern char** environ;

namespace orvanta::utils::process {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long output is still read after the leader has exited: what it left running
// may hold its outputs, and is killed then.
constexpr auto kDrainWindow = std::chrono::milliseconds(500);
// How long the runtime keeps reaping a child it was handed after a SIGKILL.
constexpr auto kReapLimit = std::chrono::minutes(1);
// How long a child left running at its limit is still reaped.
constexpr auto kLetGoLimit = std::chrono::hours(24);

auto log() { return logger("utils::process"); }

void open_pipe(UniqueFd& r, UniqueFd& w) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        const std::error_code ec(errno, std::system_category());
        throw SpawnError("cannot create a pipe: " + ec.message(), ec);
    }
    r.reset(fds[0]);
    w.reset(fds[1]);
}

ExitStatus status_of(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
    return s;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#else
    (void)pid;
#endif
    return -1;
}

// Awaits `pidfd` becoming readable (its process exited) for at most `limit`; true when
// it did. Each wait watches a duplicate of its own, so that two waits on one child
// never register the same descriptor twice. Runs on a strand of its own: the exit and
// the timer race.
asio::awaitable<bool> exited_within(int pidfd, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    const auto ex = co_await asio::this_coro::executor;
    const int own = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
    asio::steady_timer timer(ex, limit);
    if (own < 0) {
        // Out of descriptors: a short sleep, and the caller looks again.
        timer.expires_after(std::min(limit, std::chrono::milliseconds(50)));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return false;
    }
    Child::Pipe watch(ex, own);
    auto exiting = watch.async_wait(Child::Pipe::wait_read, asio::as_tuple(asio::use_awaitable));
    auto timing = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto outcome = co_await (std::move(exiting) || std::move(timing));
    co_return outcome.index() == 0;
}

// The children `spawn` started and nobody has reaped yet. A pid enters before the
// child can end (under the lock, around its start) and leaves when it is reaped
// (under the lock too), so the orphan reaper never takes an exit a Child waits for,
// and a pid handed to a new child meanwhile is never dropped by the old one.
struct OwnChildren {
    std::mutex mu;
    std::set<pid_t> pids;
};

OwnChildren& own_children() {
    static auto* own = new OwnChildren();
    return *own;
}

// waitpid(WNOHANG) on one of our own children: the wait's result; the pid leaves the
// registry once the child is reaped (or was reaped by someone else).
pid_t wait_own(pid_t pid, int& status) {
    auto& own = own_children();
    const std::lock_guard lock(own.mu);
    pid_t w;
    do {
        w = ::waitpid(pid, &status, WNOHANG);
    } while (w < 0 && errno == EINTR);
    if (w == pid || (w < 0 && errno == ECHILD)) own.pids.erase(pid);
    return w;
}

bool reap_now(pid_t pid, int& status) {
    const pid_t w = wait_own(pid, status);
    return w == pid || (w < 0 && errno == ECHILD);
}

void forget_own(pid_t pid) {
    auto& own = own_children();
    const std::lock_guard lock(own.mu);
    own.pids.erase(pid);
}

// The children of this process as the kernel lists them per thread (an orphan
// goes to whichever thread of its subreaper).
std::vector<pid_t> children_of_self() {
    std::vector<pid_t> out;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return out;
    std::vector<std::string> tids;
    while (auto* e = ::readdir(dir)) {
        if (e->d_name[0] != '.') tids.emplace_back(e->d_name);
    }
    ::closedir(dir);
    for (const auto& tid : tids) {
        UniqueFd fd(::open(("/proc/self/task/" + tid + "/children").c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) continue;
        std::string text;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        std::size_t i = 0;
        while (i < text.size()) {
            const auto end = std::min(text.find(' ', i), text.size());
            if (end > i) out.push_back(static_cast<pid_t>(std::stol(text.substr(i, end - i))));
            i = end + 1;
        }
    }
    return out;
}

// Reaps a killed child that did not go at once, on the runtime, so that it leaves no
// zombie behind.
asio::awaitable<void> reap_later(pid_t pid, int pidfd, std::chrono::milliseconds limit) {
    const UniqueFd held(pidfd);
    const auto until = Clock::now() + limit;
    int status = 0;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!reap_now(pid, status)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) {
            log()->warn("Process {} was not reaped within {} s", pid,
                        std::chrono::duration_cast<std::chrono::seconds>(limit).count());
            break;
        }
        if (pidfd >= 0) {
            auto strand = asio::make_strand(co_await asio::this_coro::executor);
            auto exiting = exited_within(pidfd, left);
            (void)co_await asio::co_spawn(strand, std::move(exiting), asio::use_awaitable);
        } else {
            timer.expires_after(std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(100)));
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
}

bool names_regular_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Path components as a list, so that "/usr/bin", "/usr/bin/" and "/usr//bin" compare equal.
std::vector<std::string_view> path_key(std::string_view p) {
    std::vector<std::string_view> parts;
    if (p.starts_with('/')) parts.emplace_back("/");
    std::size_t i = 0;
    bool first = true;
    while (i <= p.size()) {
        const std::size_t j = std::min(p.find('/', i), p.size());
        std::string_view part = p.substr(i, j - i);
        // Interior "." components name nothing; a leading one is kept.
        if (!part.empty() && (part != "." || (first && parts.empty()))) parts.push_back(part);
        first = false;
        i = j + 1;
    }
    return parts;
}

// What the login shells added to PATH; under env::lock().
std::string& login_path() {
    static std::string* path = new std::string();
    return *path;
}

std::string default_path() {
    const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
    if (n == 0) return "/usr/bin:/bin";
    std::string out(n, '\0');
    ::confstr(_CS_PATH, out.data(), n);
    out.resize(n - 1);
    return out;
}

// Under env::lock().
std::string search_path_locked() {
    const char* cur = ::getenv("PATH");
    const std::string own = cur ? std::string(cur) : default_path();
    if (login_path().empty()) return own;
    return merge_paths(own, login_path());
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

std::vector<Child::StopStep> Child::stop_steps(std::chrono::milliseconds grace) {
    return {{SIGINT, grace}, {SIGTERM, grace}};
}

std::vector<Child::StopStep> Child::default_stop_steps() { return stop_steps(std::chrono::seconds(2)); }

Child::Child(Child&& o) noexcept
    : ex_(std::move(o.ex_)),
      pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      status_(std::move(o.status_)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {
    o.stdin_.reset();
    o.stdout_.reset();
    o.stderr_.reset();
}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        release();
        ex_ = std::move(o.ex_);
        pid_ = std::exchange(o.pid_, -1);
        pidfd_ = std::exchange(o.pidfd_, -1);
        status_ = std::move(o.status_);
        stdin_ = std::move(o.stdin_);
        stdout_ = std::move(o.stdout_);
        stderr_ = std::move(o.stderr_);
        o.stdin_.reset();
        o.stdout_.reset();
        o.stderr_.reset();
    }
    return *this;
}

Child::~Child() { release(); }

void Child::release() {
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    UniqueFd pidfd(std::exchange(pidfd_, -1));
    if (pid_ <= 0 || status_) {
        pid_ = -1;
        return;
    }
    ::kill(-pid_, SIGKILL);
    // Never wait here: this runs on whatever thread drops the child.
    int status = 0;
    if (!reap_now(pid_, status)) {
        try {
            asio::co_spawn(runtime::rt().executor(), reap_later(pid_, pidfd.get(), kReapLimit), asio::detached);
            (void)pidfd.release();  // the reaper owns it now
        } catch (const std::exception& e) {
            // Without the runtime the zombie stays until the server exits; nothing else is lost.
            log()->warn("Cannot reap process {}: {}", pid_, e.what());
        }
    }
    pid_ = -1;
}

std::optional<ExitStatus> Child::try_wait() {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    const pid_t w = wait_own(pid_, status);
    if (w == pid_) {
        status_ = status_of(status);
    } else if (w < 0 && errno == ECHILD) {
        // Someone else reaped it; the status is lost but the child is gone.
        status_ = ExitStatus{};
    }
    if (status_) UniqueFd(std::exchange(pidfd_, -1)).reset();
    return status_;
}

asio::awaitable<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds deadline) {
    stdin_.reset();
    const auto until = Clock::now() + deadline;
    asio::steady_timer timer(ex_);
    auto pace = std::chrono::milliseconds(2);
    for (;;) {
        if (auto s = try_wait()) co_return s;
        if (pid_ <= 0) co_return std::nullopt;
        const auto now = Clock::now();
        if (now >= until) co_return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now) +
                          std::chrono::milliseconds(1);
        if (pidfd_ >= 0) {
            auto strand = asio::make_strand(ex_);
            auto exiting = exited_within(pidfd_, left);
            (void)co_await asio::co_spawn(strand, std::move(exiting), asio::use_awaitable);
            continue;
        }
        // No pidfd from this kernel: poll, quickly at first.
        timer.expires_after(std::min<Clock::duration>(pace, until - now));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        pace = std::min(pace * 2, std::chrono::milliseconds(50));
    }
}

std::optional<Child::Pipe> Child::exit_watch() const {
    if (status_ || pid_ <= 0 || pidfd_ < 0) return std::nullopt;
    const int own = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return std::nullopt;
    return Pipe(ex_, own);
}

void Child::disown() {
    UniqueFd pidfd(std::exchange(pidfd_, -1));
    // Nobody waits for it any more: once it ends, it is the orphan reaper's.
    if (pid_ > 0 && !status_) forget_own(pid_);
    pid_ = -1;
}

bool Child::signal_group(int sig) {
    if (pid_ <= 0) return false;
    return ::kill(-pid_, sig) == 0;
}

asio::awaitable<std::optional<ExitStatus>> Child::kill() {
    signal_group(SIGKILL);
    co_return co_await wait_for(kKillWait);
}

asio::awaitable<std::optional<ExitStatus>> Child::stop_group(std::vector<StopStep> steps) {
    for (const auto& step : steps) {
        if (auto s = try_wait()) {
            // The leader is gone; what is left of its group still goes.
            signal_group(SIGKILL);
            co_return s;
        }
        signal_group(step.signal);
        if (auto s = co_await wait_for(step.grace)) {
            signal_group(SIGKILL);
            co_return s;
        }
    }
    co_return co_await kill();
}

bool set_close_on_exec(int fd) noexcept {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) return false;
    return (flags & FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

Child spawn(const asio::any_io_executor& ex, const Command& cmd, const SpawnOptions& options) {
    // A NUL would silently cut the value short in the child.
    bool nul = has_nul(cmd.program);
    for (const auto& a : cmd.args) nul = nul || has_nul(a);
    for (const auto& [k, v] : cmd.env) nul = nul || has_nul(k) || has_nul(v);
    if (nul) {
        throw SpawnError("cannot start " + cmd.program + ": a value contains a NUL character",
                         std::make_error_code(std::errc::invalid_argument));
    }

    UniqueFd in_r, in_w, out_r, out_w, err_r, err_w;
    const bool tty = options.terminal.has_value();
    if (!tty && options.in == Stream::Piped) open_pipe(in_r, in_w);
    if (!tty && options.out == Stream::Piped) open_pipe(out_r, out_w);
    if (!tty && options.err == Stream::Piped) open_pipe(err_r, err_w);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (cmd.cwd && !cmd.cwd->empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd->c_str());
    if (tty) {
        // Opened after setsid(), the terminal becomes the session's controlling one.
        posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, options.terminal->c_str(), O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&fa, STDIN_FILENO, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&fa, STDIN_FILENO, STDERR_FILENO);
    } else {
        const std::array<std::pair<Stream, int>, 3> streams = {
            {{options.in, in_r.get()}, {options.out, out_w.get()}, {options.err, err_w.get()}}};
        for (int target = 0; target < 3; ++target) {
            const auto [kind, fd] = streams[static_cast<std::size_t>(target)];
            if (kind == Stream::Piped) posix_spawn_file_actions_adddup2(&fa, fd, target);
            if (kind == Stream::Null)
                posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        }
    }

    // Only the three streams go to the child. Our own descriptors are close-on-exec,
    // but a library's may not be, and one opened by another thread between its
    // creation and its flag would slip through: a child that kept the listening
    // socket would hold the port past the server and could answer its requests.
    // Runs after the actions above, which have set 0, 1 and 2.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // The server ignores SIGPIPE, and a server started in the background may have
    // inherited ignored SIGINT/SIGTERM: children get the usual behaviour back, so
    // that stopping them works.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    // A terminal's shell does job control: the signals of a terminal at their defaults too.
    if (tty)
        for (int sig : {SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (tty) {
        flags |= POSIX_SPAWN_SETSID;
    } else {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<std::string> args;
    args.reserve(cmd.args.size() + 1);
    args.push_back(cmd.program);
    args.insert(args.end(), cmd.args.begin(), cmd.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = child_environment(cmd);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = 0;
    {
        // Registered before it can end, so that the orphan reaper leaves it alone.
        auto& own = own_children();
        const std::lock_guard lock(own.mu);
        rc = ::posix_spawn(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envp.data());
        if (rc == 0) own.pids.insert(pid);
    }
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        const std::error_code ec(rc, std::system_category());
        throw SpawnError("cannot start " + cmd.program + ": " + std::strerror(rc), ec);
    }
    in_r.reset();
    out_w.reset();
    err_w.reset();
    // Until the child is reaped its id names it alone, so the pidfd is the child's.
    Child child(ex, pid, open_pidfd(pid));
    try {
        if (in_w.get() >= 0) child.stdin_.emplace(ex, in_w.release());
        if (out_r.get() >= 0) child.stdout_.emplace(ex, out_r.release());
        if (err_r.get() >= 0) child.stderr_.emplace(ex, err_r.release());
    } catch (const boost::system::system_error& e) {
        // The child runs but cannot be watched: it goes with `child`.
        throw SpawnError("cannot watch " + cmd.program + ": " + e.code().message(), e.code());
    }
    return child;
}

bool become_child_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

bool is_own_child(pid_t pid) {
    auto& own = own_children();
    const std::lock_guard lock(own.mu);
    return own.pids.count(pid) != 0;
}

std::size_t reap_adopted_orphans() {
    std::size_t reaped = 0;
    for (const pid_t pid : children_of_self()) {
        auto& own = own_children();
        const std::lock_guard lock(own.mu);
        if (own.pids.count(pid) != 0) continue;
        int status = 0;
        pid_t w;
        do {
            w = ::waitpid(pid, &status, WNOHANG);
        } while (w < 0 && errno == EINTR);
        if (w == pid) ++reaped;
    }
    return reaped;
}

void start_orphan_reaper(const asio::any_io_executor& ex, std::chrono::milliseconds interval) {
    auto reaping = [interval]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            timer.expires_after(interval);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            const std::size_t n = reap_adopted_orphans();
            if (n > 0) log()->debug("Reaped {} adopted process(es)", n);
        }
    };
    asio::co_spawn(ex, std::move(reaping), asio::detached);
}

namespace {

asio::awaitable<void> watch(std::shared_ptr<Child> child, std::chrono::milliseconds limit, AtLimit at_limit,
                            std::function<void(std::optional<ExitStatus>)> on_end) {
    std::optional<ExitStatus> status;
    try {
        status = co_await child->wait_for(limit);
        if (!status && at_limit == AtLimit::Stop) {
            auto stopping = child->stop_group();
            (void)co_await std::move(stopping);
        }
    } catch (const std::exception& e) {
        log()->warn("Waiting for process {} failed: {}", child->id(), e.what());
    }
    if (on_end) {
        try {
            on_end(status);
        } catch (const std::exception& e) {
            log()->warn("The end of process {} was not handled: {}", child->id(), e.what());
        }
    }
    if (!status && at_limit == AtLimit::LetGo) {
        try {
            (void)co_await child->wait_for(kLetGoLimit);
        } catch (const std::exception&) {
        }
        // Past that the child is let go unreaped rather than killed.
        if (!child->exit_status()) child->disown();
    }
}

}  // namespace

void watch_in_background(Child child, std::chrono::milliseconds limit, AtLimit at_limit,
                         std::function<void(std::optional<ExitStatus>)> on_end) {
    auto held = std::make_shared<Child>(std::move(child));
    asio::co_spawn(runtime::rt().executor(), watch(std::move(held), limit, at_limit, std::move(on_end)),
                   asio::detached);
}

namespace {

/// The outputs of one captured child, read on the capture's strand.
struct Outputs {
    explicit Outputs(const asio::any_io_executor& ex, std::size_t limit_) : done(ex), limit(limit_) {}
    asio::steady_timer done;  ///< cancelled when the last reader ends
    std::size_t limit;
    std::array<std::string, 2> bytes;
    std::array<std::shared_ptr<Child::Pipe>, 2> pipes;
    int open = 0;

    void close_all() {
        for (auto& p : pipes) {
            boost::system::error_code ignored;
            if (p) p->close(ignored);
        }
    }
};

asio::awaitable<void> read_to_end(std::shared_ptr<Outputs> outs, std::size_t which) {
    std::array<char, 16384> chunk;
    const auto pipe = outs->pipes[which];
    for (;;) {
        auto [ec, n] = co_await pipe->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        std::string& into = outs->bytes[which];
        if (into.size() < outs->limit) into.append(chunk.data(), std::min(n, outs->limit - into.size()));
        if (ec) break;
    }
    if (--outs->open == 0) outs->done.cancel();
}

// Awaits the readers' end for at most `limit`; true when both have ended.
asio::awaitable<bool> outputs_closed(Outputs& outs, std::chrono::milliseconds limit) {
    if (outs.open == 0) co_return true;
    outs.done.expires_after(limit);
    co_await outs.done.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return outs.open == 0;
}

asio::awaitable<CaptureResult> capture_on_strand(Command cmd, std::chrono::milliseconds timeout,
                                                 CaptureOptions options) {
    const auto ex = co_await asio::this_coro::executor;
    SpawnOptions spawning;
    spawning.in = options.input;
    spawning.out = Stream::Piped;
    spawning.err = Stream::Piped;
    Child child = spawn(ex, cmd, spawning);
    const auto until = Clock::now() + timeout;

    auto outs = std::make_shared<Outputs>(ex, options.output_limit);
    outs->pipes[0] = std::make_shared<Child::Pipe>(std::move(*child.take_stdout()));
    outs->pipes[1] = std::make_shared<Child::Pipe>(std::move(*child.take_stderr()));
    outs->open = 2;
    asio::co_spawn(ex, read_to_end(outs, 0), asio::detached);
    asio::co_spawn(ex, read_to_end(outs, 1), asio::detached);

    CaptureResult result;
    std::optional<ExitStatus> status = co_await child.wait_for(timeout);
    if (status) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        const auto window = std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(kDrainWindow));
        // What the leader left running still holds an output: it goes with the group.
        if (!co_await outputs_closed(*outs, window)) child.signal_group(SIGKILL);
    } else {
        result.timed_out = true;
        auto stopping = child.stop_group(options.stop_steps);
        status = co_await std::move(stopping);
    }
    if (!co_await outputs_closed(*outs, kDrainWindow)) {
        // A process that left the group may hold an output open: stop reading it.
        outs->close_all();
        (void)co_await outputs_closed(*outs, kKillWait);
    }
    if (status) {
        result.exit_code = status->code;
        result.term_signal = status->signal;
    }
    result.stdout_bytes = std::move(outs->bytes[0]);
    result.stderr_bytes = std::move(outs->bytes[1]);
    co_return result;
}

}  // namespace

asio::awaitable<CaptureResult> capture(Command cmd, std::chrono::milliseconds timeout, CaptureOptions options) {
    // The readers, the exit and the deadline race: they share a strand of their own.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto capturing = capture_on_strand(std::move(cmd), timeout, options);
    co_return co_await asio::co_spawn(strand, std::move(capturing), asio::use_awaitable);
}

CaptureResult run_capture(const Command& cmd, std::chrono::milliseconds timeout, CaptureOptions options) {
    return runtime::block_on(capture(cmd, timeout, options));
}

std::vector<std::string> child_environment(const Command& cmd) {
    std::vector<std::string> env;
    {
        auto guard = env::lock();
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
        if (!login_path().empty()) {
            std::erase_if(env, [](const std::string& e) { return e.starts_with("PATH="); });
            env.push_back("PATH=" + search_path_locked());
        }
    }
    for (const auto& [name, value] : cmd.env) {
        const std::string prefix = name + "=";
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
        env.push_back(prefix + value);
    }
    return env;
}

std::string search_path() {
    auto guard = env::lock();
    return search_path_locked();
}

std::optional<std::pair<std::string, std::string>> add_login_path(std::string_view fresh) {
    // Read, merge and write under one hold of the lock, so concurrent refreshes never
    // drop each other's entries.
    auto guard = env::lock();
    const char* cur = ::getenv("PATH");
    std::string existing = cur ? std::string(cur) : std::string();
    if (!login_path().empty()) existing = merge_paths(existing, login_path());
    std::string merged = merge_paths(existing, fresh);
    if (merged == existing) return std::nullopt;
    login_path() = merge_paths(login_path(), fresh);
    if (login_path().empty()) login_path() = merged;
    return std::make_pair(std::move(existing), std::move(merged));
}

void clear_login_path() {
    auto guard = env::lock();
    login_path().clear();
}

std::string merge_paths(std::string_view first, std::string_view second) {
    std::vector<std::string_view> kept;
    std::set<std::vector<std::string_view>> seen;
    for (std::string_view list : {first, second}) {
        std::size_t i = 0;
        while (i <= list.size()) {
            const std::size_t j = std::min(list.find(':', i), list.size());
            const std::string_view entry = list.substr(i, j - i);
            i = j + 1;
            if (entry.empty()) continue;
            if (seen.insert(path_key(entry)).second) kept.push_back(entry);
        }
    }
    std::string out;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        if (k > 0) out += ':';
        out += kept[k];
    }
    return out;
}

bool same_path(std::string_view a, std::string_view b) { return path_key(a) == path_key(b); }

std::optional<fs::path> find_program(const std::string& name, int& error) {
    error = ENOENT;
    if (name.empty()) return std::nullopt;
    auto runnable = [&error](const fs::path& p) {
        if (!names_regular_file(p)) return false;
        if (::access(p.c_str(), X_OK) == 0) return true;
        error = EACCES;
        return false;
    };
    if (name.find('/') != std::string::npos) {
        fs::path candidate(name);
        if (!runnable(candidate)) return std::nullopt;
        std::error_code ec;
        fs::path abs = fs::absolute(candidate, ec);
        return ec ? candidate : abs;
    }
    const std::string path = search_path();
    std::size_t i = 0;
    while (i <= path.size()) {
        const std::size_t j = std::min(path.find(':', i), path.size());
        const std::string_view dir(path.data() + i, j - i);
        i = j + 1;
        // An empty entry would mean the current folder; never run programs from there implicitly.
        if (dir.empty()) continue;
        fs::path candidate = fs::path(std::string(dir)) / name;
        if (runnable(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> find_in_path(const std::string& name) {
    int ignored = 0;
    return find_program(name, ignored);
}

}  // namespace orvanta::utils::process
