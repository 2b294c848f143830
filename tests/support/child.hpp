#pragma once

// Starts a program with an environment of the test's own and its output in files.

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <cstdint>
#include <map>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "support/temp_env.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace orvanta::testing {

class Child {
public:
    /// `env` replaces the listed variables; the rest of this process's environment is kept.
    Child(const std::string& program, const std::map<std::string, std::string>& env,
          const std::filesystem::path& output_dir) {
        stdout_path_ = output_dir / "stdout.log";
        stderr_path_ = output_dir / "stderr.log";
        std::map<std::string, std::string> merged;
        for (char** e = environ; *e; ++e) {
            std::string kv(*e);
            auto eq = kv.find('=');
            if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const auto& [k, v] : env) {
            if (v == "\x01unset") merged.erase(k);
            else merged[k] = v;
        }
        std::vector<std::string> env_strings;
        for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child() { stop(); }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    /// Waits up to `timeout` for the child to exit; returns its exit status or -1.
    int wait_exit(std::chrono::milliseconds timeout) {
        const auto reaped = [this] {
            if (pid_ <= 0) return true;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
            pid_ = -1;
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        };
        if (!wait_until(reaped, timeout, std::chrono::milliseconds(20))) return -1;
        return exit_status_;
    }

    bool running() { return wait_exit(std::chrono::milliseconds(0)) == -1 && pid_ > 0; }

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    std::string out() const { return read_file(stdout_path_); }
    std::string err() const { return read_file(stderr_path_); }

private:
    pid_t pid_ = -1;
    int exit_status_ = -1;
    std::filesystem::path stdout_path_, stderr_path_;
};

/// Waits until the server that `child` runs logs that it serves and its port file
/// holds the port; that port, or none when the child ended first or `limit` passed.
inline std::optional<std::uint16_t> wait_server_ready(Child& child, const std::filesystem::path& port_file,
                                                      std::chrono::milliseconds limit) {
    std::optional<std::uint16_t> port;
    const auto ready_or_ended = [&] {
        if (child.out().find("Server running on http://") != std::string::npos) {
            const auto text = read_file(port_file);
            if (!text.empty()) port = static_cast<std::uint16_t>(std::stoi(text));
        }
        return port || !child.running();
    };
    (void)wait_until(ready_or_ended, limit, std::chrono::milliseconds(50));
    return port;
}

}  // namespace orvanta::testing
