#include "services/git/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "utils/env.hpp"
#include "utils/process.hpp"
#include "utils/text.hpp"

namespace orvanta::services::git {

namespace {

using Clock = std::chrono::steady_clock;

// Grace period between SIGTERM and SIGKILL when a deadline passes.
constexpr auto kTermGrace = std::chrono::seconds(2);
// How long output is still read after the child itself has exited.
constexpr auto kDrainWindow = std::chrono::milliseconds(500);

std::string errno_text(int err) { return std::strerror(err); }

class Pipe {
public:
    Pipe() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) throw ProcessError(errno_text(errno));
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int read_fd() const { return fds_[0]; }
    int write_fd() const { return fds_[1]; }
    void close_read() {
        if (fds_[0] >= 0) ::close(fds_[0]);
        fds_[0] = -1;
    }
    void close_write() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }

private:
    int fds_[2] = {-1, -1};
};

// Reaps the child if it has ended; true when it has.
bool try_reap(pid_t pid, int& status) {
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r == 0) return false;
        if (errno == EINTR) continue;
        // ECHILD: someone else reaped it; treat as ended with an unknown status.
        status = 0xff00;
        return true;
    }
}

void reap_blocking(pid_t pid, int& status) {
    for (;;) {
        pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) return;
        if (r < 0 && errno == EINTR) continue;
        status = 0xff00;
        return;
    }
}

// Stops the child's whole group: SIGTERM, then SIGKILL once the grace period is
// over, so that hooks and helpers started by the child go too.
void stop_group(pid_t pid, bool& reaped, int& status) {
    ::kill(-pid, SIGTERM);
    auto until = Clock::now() + kTermGrace;
    while (!reaped && Clock::now() < until) {
        if (try_reap(pid, status)) {
            reaped = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid, SIGKILL);
    if (!reaped) {
        reap_blocking(pid, status);
        reaped = true;
    }
}

bool is_executable_file(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

ProcessResult run_process(const ProcessSpec& spec) {
    utils::process::Command cmd;
    cmd.program = spec.program.string();
    cmd.args = spec.args;
    cmd.env = spec.env;
    if (!spec.cwd.empty()) cmd.cwd = spec.cwd;
    // A NUL would silently cut the value short in the child.
    if (cmd.program.find('\0') != std::string::npos) throw ProcessError("argument contains a NUL character");
    for (const auto& a : cmd.args) {
        if (a.find('\0') != std::string::npos) throw ProcessError("argument contains a NUL character");
    }
    for (const auto& [k, v] : cmd.env) {
        if (k.find('\0') != std::string::npos || v.find('\0') != std::string::npos)
            throw ProcessError("environment value contains a NUL character");
    }

    Pipe out;
    Pipe err;
    utils::process::ChildStdio stdio;
    stdio.null_input = true;
    stdio.out = out.write_fd();
    stdio.err = err.write_fd();
    std::error_code spawn_failure;
    const pid_t pid = utils::process::spawn_in_new_group(cmd, stdio, spawn_failure);
    if (pid < 0) throw ProcessError(errno_text(spawn_failure.value()));

    out.close_write();
    err.close_write();

    ProcessResult result;
    const auto deadline = Clock::now() + spec.timeout;
    int status = 0;
    bool reaped = false;
    std::optional<Clock::time_point> drain_until;

    pollfd fds[2] = {{out.read_fd(), POLLIN, 0}, {err.read_fd(), POLLIN, 0}};
    std::string* sinks[2] = {&result.stdout_bytes, &result.stderr_bytes};
    int open_count = 2;
    char buf[65536];

    while (open_count > 0) {
        auto now = Clock::now();
        if (now >= deadline) {
            result.timed_out = true;
            break;
        }
        if (drain_until && now >= *drain_until) {
            // The child is gone but something it started still holds the pipes.
            ::kill(-pid, SIGKILL);
            break;
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        wait = std::min<std::chrono::milliseconds>(wait, std::chrono::milliseconds(100));
        int n = ::poll(fds, 2, static_cast<int>(wait.count()) + 1);
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i].fd = -1;
                --open_count;
            }
        }
        if (!reaped && try_reap(pid, status)) {
            reaped = true;
            drain_until = Clock::now() + kDrainWindow;
        }
    }

    while (!result.timed_out && !reaped) {
        if (try_reap(pid, status)) {
            reaped = true;
            break;
        }
        if (Clock::now() >= deadline) {
            result.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    if (result.timed_out) stop_group(pid, reaped, status);

    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.term_signal = WTERMSIG(status);
    }
    return result;
}

std::optional<std::filesystem::path> find_executable(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) {
        if (is_executable_file(name)) return std::filesystem::path(name);
        return std::nullopt;
    }
    const std::string path_env = utils::env::get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::string_view path = path_env;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view dir = path.substr(start, end - start);
        if (!dir.empty()) {
            std::filesystem::path candidate = std::filesystem::path(std::string(dir)) / name;
            if (candidate.is_absolute() && is_executable_file(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::filesystem::path user_shell() {
    const auto shell = utils::env::get("SHELL");
    if (shell && shell->starts_with('/') && is_executable_file(*shell)) return *shell;
    return "/bin/sh";
}

std::string lossy_utf8(std::string_view bytes) { return utils::text::from_utf8_lossy(bytes); }

bool is_valid_utf8(std::string_view bytes) { return utils::text::is_valid_utf8(bytes); }

std::string trim(std::string_view text) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    size_t b = 0, e = text.size();
    while (b < e && ws(text[b])) ++b;
    while (e > b && ws(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

}  // namespace orvanta::services::git
