#include "utils/env.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace orvanta::utils::env {
namespace {

std::mutex& env_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::unique_lock<std::mutex> lock() { return std::unique_lock(env_mutex()); }

std::optional<std::string> get(const std::string& name) {
    std::lock_guard guard(env_mutex());
    const char* v = ::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

void set(const std::string& name, const std::string& value) {
    std::lock_guard guard(env_mutex());
    ::setenv(name.c_str(), value.c_str(), 1);
}

void unset(const std::string& name) {
    std::lock_guard guard(env_mutex());
    ::unsetenv(name.c_str());
}

std::vector<std::string> snapshot() {
    std::lock_guard guard(env_mutex());
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
    return out;
}

int spawnp(pid_t* pid, const std::string& file, const posix_spawn_file_actions_t* actions,
           const posix_spawnattr_t* attr, char* const argv[]) {
    if (file.empty()) return ENOENT;
    std::string program = file;
    if (file.find('/') == std::string::npos) {
        const std::string path = get("PATH").value_or("/bin:/usr/bin");
        int error = ENOENT;
        bool found = false;
        std::size_t i = 0;
        while (!found && i <= path.size()) {
            const std::size_t j = std::min(path.find(':', i), path.size());
            std::string dir = path.substr(i, j - i);
            i = j + 1;
            if (dir.empty()) dir = ".";
            const std::string candidate = dir + "/" + file;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (::access(candidate.c_str(), X_OK) != 0) {
                error = EACCES;
                continue;
            }
            program = candidate;
            found = true;
        }
        if (!found) return error;
    }
    std::vector<std::string> env = snapshot();
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    return ::posix_spawn(pid, program.c_str(), actions, attr, argv, envp.data());
}

}  // namespace orvanta::utils::env
