#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace orvanta::utils::files {

/// Raised for a path that names something other than a regular file (a folder, a
/// FIFO, a socket, a device). code() is EISDIR for a folder, EINVAL otherwise.
class NotRegularFile : public std::system_error {
public:
    NotRegularFile(std::error_code code, const std::string& what) : std::system_error(code, what) {}
};

/// Raised when the file holds more bytes than the reader allows.
class FileTooLarge : public std::system_error {
public:
    FileTooLarge(std::uint64_t size, const std::string& what)
        : std::system_error(std::make_error_code(std::errc::file_too_large), what), size_(size) {}
    std::uint64_t size() const { return size_; }

private:
    std::uint64_t size_;
};

struct ReadOptions {
    /// False: a link as the last component is refused (ELOOP) instead of followed.
    bool follow_links = true;
    /// Larger files are refused with FileTooLarge before anything is read.
    std::optional<std::uint64_t> max_bytes;
};

/// Reads the regular file at `path` whole. The file is opened non-blocking and checked
/// on the open descriptor, so a FIFO or a device put where a file is expected never
/// stalls the caller: it is refused with NotRegularFile. Other failures are
/// std::system_error with the errno of the failing call. Blocking.
std::string read_regular_file(const std::filesystem::path& path, const ReadOptions& options = {});

/// read_regular_file(), with nothing for a path where nothing exists (ENOENT).
std::optional<std::string> read_regular_file_if_exists(const std::filesystem::path& path,
                                                       const ReadOptions& options = {});

}  // namespace orvanta::utils::files
