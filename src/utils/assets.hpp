#pragma once

#include <filesystem>
#include <stdexcept>

namespace orvanta::utils {

/// Raised when the platform gives no home directory or the data directory cannot
/// be created; at start-up it ends the process, elsewhere only the calling task.
class DirectoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The per-user cache directory ($XDG_CACHE_HOME or ~/.cache, then "utils").
/// Never creates anything.
std::filesystem::path cache_dir();

/// The user's home directory: $HOME, else the user database entry.
/// Throws DirectoryError "OS didn't give us a home directory".
std::filesystem::path home_dir();

}  // namespace orvanta::utils

namespace orvanta::utils::assets {

/// The application-data directory ($XDG_DATA_HOME or ~/.local/share, then
/// "orvanta"); created with its parents when nothing exists at that path.
/// Throws DirectoryError on failure.
std::filesystem::path asset_dir();

/// `asset_dir()` / "config.json"; the file need not exist.
std::filesystem::path config_path();

/// `asset_dir()` / "profiles.json"; the file need not exist.
std::filesystem::path profiles_path();

}  // namespace orvanta::utils::assets
