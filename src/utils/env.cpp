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

}  // namespace orvanta::utils::env
