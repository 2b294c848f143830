#include "executors/agents/spawned.hpp"

#include <sys/stat.h>

#include "utils/assets.hpp"
#include "utils/env.hpp"

namespace orvanta::executors::agent_files {

namespace fs = std::filesystem;

std::optional<fs::path> home() {
    try {
        return utils::home_dir();
    } catch (const utils::DirectoryError&) {
        return std::nullopt;
    }
}

std::optional<fs::path> config_home() {
    if (auto xdg = utils::env::get("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg);
    if (auto h = home()) return *h / ".config";
    return std::nullopt;
}

bool exists(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

std::optional<std::int64_t> modified_seconds(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

std::optional<fs::path> in_home(const fs::path& rel) {
    if (auto h = home()) return *h / rel;
    return std::nullopt;
}

}  // namespace orvanta::executors::agent_files
