#pragma once

// The live processes of an execution, found by the marker every one of them carries.

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace orvanta::testing {

/// What the file holds; empty when the process is gone. A process may exit between the
/// open and the read, which then fails ("No such process"): read as gone, not thrown.
inline std::string read_proc_file(const std::filesystem::path& p) {
    std::string out;
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

/// Gone, or a zombie nobody reaped yet: either way it no longer runs.
inline bool process_ended(pid_t pid) {
    const auto stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

/// No process of group `pgid` runs any more (each is gone or a zombie nobody reaped):
/// the group was ended, whatever time that took.
inline bool group_ended(pid_t pgid) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = read_proc_file(e.path() / "stat");
        // After the name: state, parent, group.
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
        char state = 0;
        long parent = 0;
        long group = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &group) == 3 && group == pgid) {
            return false;
        }
    }
    return true;
}

/// Live processes whose environment carries the execution's marker.
inline std::vector<pid_t> marked_processes(const std::string& execution_id) {
    std::vector<pid_t> out;
    const std::string marker = "ORVANTA_EXECUTION_ID=" + execution_id;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto env = read_proc_file(e.path() / "environ");
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (env.find(marker + '\0') != std::string::npos && !process_ended(pid)) out.push_back(pid);
    }
    return out;
}

}  // namespace orvanta::testing
