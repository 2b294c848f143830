#include "utils/assets.hpp"

#include <cstdlib>
#include <pwd.h>
#include <system_error>
#include <unistd.h>

#include "utils/env.hpp"

namespace orvanta::utils {
namespace {

namespace fs = std::filesystem;

// The identifier triples: ("ai", "Quorbinex", "orvanta") for data and
// ("ai", "Tessivar", "utils") for the cache. On Linux only the application part
// names the folder.
constexpr const char* kDataApplication = "orvanta";
constexpr const char* kCacheApplication = "utils";

std::optional<fs::path> env_dir(const char* name) {
    const auto v = env::get(name);
    if (!v || v->empty()) return std::nullopt;
    fs::path p(*v);
    // The XDG rules ignore relative paths.
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

}  // namespace

fs::path home_dir() {
    if (const auto h = env::get("HOME"); h && !h->empty()) return fs::path(*h);
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir) {
        return fs::path(pw->pw_dir);
    }
    throw DirectoryError("OS didn't give us a home directory");
}

fs::path cache_dir() {
    auto base = env_dir("XDG_CACHE_HOME");
    return (base ? *base : home_dir() / ".cache") / kCacheApplication;
}

}  // namespace orvanta::utils

namespace orvanta::utils::assets {

std::filesystem::path asset_dir() {
    namespace fs = std::filesystem;
    auto base = env_dir("XDG_DATA_HOME");
    fs::path dir = (base ? *base : home_dir() / ".local" / "share") / kDataApplication;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir, ec))) {
        fs::create_directories(dir, ec);
        if (ec) throw DirectoryError("Failed to create asset directory: " + ec.message());
    }
    return dir;
}

std::filesystem::path config_path() { return asset_dir() / "config.json"; }

std::filesystem::path profiles_path() { return asset_dir() / "profiles.json"; }

}  // namespace orvanta::utils::assets
