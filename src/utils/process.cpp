#include "utils/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "utils/env.hpp"

namespace orvanta::utils::process {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    int r = -1;
    int w = -1;
    ~Pipe() {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
    }
};

void open_pipe(Pipe& p) {
    int fds[2];
#ifdef __linux__
    if (::pipe2(fds, O_CLOEXEC) != 0) throw SpawnError(std::string("cannot create a pipe: ") + std::strerror(errno));
#else
    if (::pipe(fds) != 0) throw SpawnError(std::string("cannot create a pipe: ") + std::strerror(errno));
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
    p.r = fds[0];
    p.w = fds[1];
}

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000 * 60 * 60));
}

void record_status(CaptureResult& r, int status) {
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
}

}  // namespace

std::vector<std::string> child_environment(const Command& cmd) {
    std::vector<std::string> env = utils::env::snapshot();
    for (const auto& [name, value] : cmd.env) {
        const std::string prefix = name + "=";
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
        env.push_back(prefix + value);
    }
    return env;
}

int spawn_in_new_group(const Command& cmd, const ChildStdio& stdio, std::error_code& error) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdio.in >= 0) {
        posix_spawn_file_actions_adddup2(&fa, stdio.in, STDIN_FILENO);
    } else if (stdio.null_input) {
        posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (stdio.out >= 0) posix_spawn_file_actions_adddup2(&fa, stdio.out, STDOUT_FILENO);
    if (stdio.err >= 0) posix_spawn_file_actions_adddup2(&fa, stdio.err, STDERR_FILENO);
    if (cmd.cwd && !cmd.cwd->empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd->c_str());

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
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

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
    const int rc = ::posix_spawn(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        error = std::error_code(rc, std::system_category());
        return -1;
    }
    error.clear();
    return pid;
}

CaptureResult run_capture(const Command& cmd, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    Pipe out, err;
    open_pipe(out);
    open_pipe(err);

    ChildStdio stdio;
    stdio.out = out.w;
    stdio.err = err.w;
    std::error_code spawn_error;
    const int pid = spawn_in_new_group(cmd, stdio, spawn_error);
    const int rc = spawn_error.value();
    if (pid < 0) throw SpawnError("cannot start " + cmd.program + ": " + std::strerror(rc));
    ::close(out.w);
    out.w = -1;
    ::close(err.w);
    err.w = -1;

    CaptureResult result;
    bool out_open = true, err_open = true;
    char chunk[16384];
    while (out_open || err_open) {
        pollfd fds[2];
        nfds_t n = 0;
        if (out_open) fds[n++] = {out.r, POLLIN, 0};
        if (err_open) fds[n++] = {err.r, POLLIN, 0};
        const int wait = remaining_ms(deadline);
        if (wait == 0) {
            result.timed_out = true;
            break;
        }
        const int pr = ::poll(fds, n, wait);
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (pr == 0) continue;
        for (nfds_t i = 0; i < n; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const bool is_out = fds[i].fd == out.r;
            const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                (is_out ? result.stdout_bytes : result.stderr_bytes).append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                (is_out ? out_open : err_open) = false;
            }
        }
    }

    int status = 0;
    while (!result.timed_out) {
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            record_status(result, status);
            return result;
        }
        if (w < 0 && errno != EINTR) return result;
        if (remaining_ms(deadline) == 0) {
            result.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

}  // namespace orvanta::utils::process
