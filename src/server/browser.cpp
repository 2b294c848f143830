#include "server/browser.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include <boost/asio/post.hpp>

#include "utils/blocking.hpp"
#include "utils/env.hpp"
#include "utils/log.hpp"
#include "utils/platform.hpp"

namespace orvanta::server {
namespace {

// Starts argv[0] from PATH with its standard streams on /dev/null (unless
// `inherit`), in a process group of its own. Returns the pid or -errno.
pid_t spawn(const std::vector<std::string>& argv, bool inherit) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!inherit) {
        for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    int rc = utils::env::spawnp(&pid, argv[0], &actions, &attr, args.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -rc;
}

}  // namespace

bool browser_open_disabled() {
    const auto v = utils::env::get("DISABLE_BROWSER_OPEN");
    if (!v) return false;
    std::string lower(*v);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "true";
}

std::vector<std::string> browser_command(const std::string& url) {
    if (utils::is_wsl2()) return {"powershell.exe", "-Command", "Start-Process '" + url + "'"};
#ifdef __APPLE__
    return {"/usr/bin/open", url};
#else
    return {"xdg-open", url};
#endif
}

void spawn_url_open(std::string url, std::function<void(const std::string&)> on_failure) {
    boost::asio::post(utils::blocking_pool(), [url = std::move(url), on_failure = std::move(on_failure)] {
        const auto argv = browser_command(url);
        const bool wsl = argv.front() == "powershell.exe";
        pid_t pid = spawn(argv, wsl);
        std::string failure;
        if (pid < 0) {
            failure = fmt::format("cannot start {}: {}", argv.front(), std::strerror(-pid));
        } else if (!wsl) {
            // The desktop opener returns once it has handed the address over;
            // give up waiting after half a minute.
            int status = 0;
            bool done = false;
            for (int i = 0; i < 300 && !done; ++i) {
                pid_t r = ::waitpid(pid, &status, WNOHANG);
                if (r == pid) done = true;
                else if (r < 0 && errno != EINTR) break;
                else std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (!done) {
                failure = fmt::format("{} did not finish", argv.front());
            } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                failure = fmt::format("{} exited with status {}", argv.front(),
                                      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            }
        } else {
            // WSL's opener is not waited for; reap it in the background.
            std::thread([pid] {
                int status = 0;
                ::waitpid(pid, &status, 0);
            }).detach();
        }
        if (!failure.empty() && on_failure) on_failure(failure);
    });
}

void spawn_browser_open(std::uint16_t port) {
    spawn_url_open("http://127.0.0.1:" + std::to_string(port), [port](const std::string& failure) {
        utils::logger("server::browser")
            ->warn("Failed to open browser automatically: {}. Please open http://127.0.0.1:{} manually.", failure, port);
    });
}

}  // namespace orvanta::server
