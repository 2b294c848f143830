#include "executors/process_group.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "executors/error.hpp"

namespace orvanta::executors {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr auto kKillWait = std::chrono::seconds(5);

struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int release() { return std::exchange(fd, -1); }
};

void open_pipe(Fd& r, Fd& w) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw ExecutorError::spawn_error(std::error_code(errno, std::system_category()));
    r.fd = fds[0];
    w.fd = fds[1];
}

ExitStatus status_of(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
    return s;
}

// Reaps a killed child that did not go at once, so that it leaves no zombie behind.
void reap_in_background(pid_t pid) {
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the zombie stays until the server exits; nothing else is lost.
    }
}

}  // namespace

void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

ProcessGroupChild::ProcessGroupChild(ProcessGroupChild&& o) noexcept
    : ex_(std::move(o.ex_)),
      pid_(std::exchange(o.pid_, -1)),
      status_(std::move(o.status_)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {
    o.stdin_.reset();
    o.stdout_.reset();
    o.stderr_.reset();
}

ProcessGroupChild& ProcessGroupChild::operator=(ProcessGroupChild&& o) noexcept {
    if (this != &o) {
        release();
        ex_ = std::move(o.ex_);
        pid_ = std::exchange(o.pid_, -1);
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

ProcessGroupChild::~ProcessGroupChild() { release(); }

void ProcessGroupChild::release() {
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    if (pid_ <= 0 || status_) {
        pid_ = -1;
        return;
    }
    ::kill(-pid_, SIGKILL);
    // Never wait here: this runs on whatever thread drops the child.
    int status = 0;
    pid_t w;
    do {
        w = ::waitpid(pid_, &status, WNOHANG);
    } while (w < 0 && errno == EINTR);
    if (w == 0) reap_in_background(pid_);
    pid_ = -1;
}

std::optional<ExitStatus> ProcessGroupChild::try_wait() {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    pid_t w;
    do {
        w = ::waitpid(pid_, &status, WNOHANG);
    } while (w < 0 && errno == EINTR);
    if (w == pid_) {
        status_ = status_of(status);
    } else if (w < 0 && errno == ECHILD) {
        // Someone else reaped it; the status is lost but the child is gone.
        status_ = ExitStatus{};
    }
    return status_;
}

asio::awaitable<std::optional<ExitStatus>> ProcessGroupChild::wait_for(std::chrono::milliseconds deadline) {
    stdin_.reset();
    const auto until = Clock::now() + deadline;
    asio::steady_timer timer(ex_);
    auto pace = std::chrono::milliseconds(2);
    for (;;) {
        if (auto s = try_wait()) co_return s;
        const auto now = Clock::now();
        if (now >= until) co_return std::nullopt;
        timer.expires_after(std::min<Clock::duration>(pace, until - now));
        co_await timer.async_wait(asio::use_awaitable);
        pace = std::min(pace * 2, std::chrono::milliseconds(50));
    }
}

bool ProcessGroupChild::signal_group(int sig) {
    if (pid_ <= 0) return false;
    return ::kill(-pid_, sig) == 0;
}

asio::awaitable<std::optional<ExitStatus>> ProcessGroupChild::kill() {
    signal_group(SIGKILL);
    co_return co_await wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kKillWait));
}

std::vector<ProcessGroupChild::StopStep> ProcessGroupChild::default_stop_steps() {
    return {{SIGINT, std::chrono::seconds(2)}, {SIGTERM, std::chrono::seconds(2)}};
}

asio::awaitable<std::optional<ExitStatus>> ProcessGroupChild::stop_group(std::vector<StopStep> steps) {
    for (const auto& step : steps) {
        if (auto s = try_wait()) {
            // The leader is gone; what is left of its group still gets the signal.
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

ProcessGroupChild spawn_process_group(const asio::any_io_executor& ex, const utils::process::Command& cmd,
                                      StdinMode stdin_mode) {
    ignore_sigpipe();
    Fd in_r, in_w, out_r, out_w, err_r, err_w;
    if (stdin_mode == StdinMode::Piped) open_pipe(in_r, in_w);
    open_pipe(out_r, out_w);
    open_pipe(err_r, err_w);

    utils::process::ChildStdio stdio;
    if (stdin_mode == StdinMode::Piped) stdio.in = in_r.fd;
    stdio.null_input = stdin_mode != StdinMode::Piped;
    stdio.out = out_w.fd;
    stdio.err = err_w.fd;
    std::error_code spawn_failure;
    const pid_t pid = utils::process::spawn_in_new_group(cmd, stdio, spawn_failure);
    if (pid < 0) throw ExecutorError::spawn_error(spawn_failure);

    in_r.reset();
    out_w.reset();
    err_w.reset();
    ProcessGroupChild child(ex, pid);
    try {
        if (stdin_mode == StdinMode::Piped) child.stdin_.emplace(ex, in_w.release());
        child.stdout_.emplace(ex, out_r.release());
        child.stderr_.emplace(ex, err_r.release());
    } catch (const boost::system::system_error& e) {
        // The child runs but cannot be watched: stop it rather than leave it behind.
        throw ExecutorError::spawn_error(e.code());
    }
    return child;
}

}  // namespace orvanta::executors
