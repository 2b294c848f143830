#pragma once

#include <filesystem>
#include <string_view>

namespace orvanta::utils {

/// A folder of the system's temporary directory that only its owner may enter
/// (`mkdtemp`: a fresh name, mode 0700), removed with its contents with the value.
/// Throws std::system_error when it cannot be made.
class PrivateTempDir {
public:
    explicit PrivateTempDir(std::string_view prefix);
    PrivateTempDir(const PrivateTempDir&) = delete;
    PrivateTempDir& operator=(const PrivateTempDir&) = delete;
    ~PrivateTempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace orvanta::utils
