#pragma once

// Serving image files from the folders the server may show: the image store and
// the worktrees of chats whose worktree still exists.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/database_service.hpp"

namespace orvanta::services::files {

class FileServiceError : public std::runtime_error {
public:
    enum class Kind { InvalidPath, NotFound, Io, FileTooLarge, Utf8, Anyhow, Forbidden, NotAFile };
    FileServiceError(Kind kind, std::string detail);
    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }

private:
    Kind kind_;
    std::string detail_;
};

/// The file to answer with.
struct ServedFile {
    std::filesystem::path path;  ///< canonical
    std::string bytes;
    std::string mime_type;
};

/// Larger files are not served.
inline constexpr std::uint64_t kMaxServedFileBytes = 64ull * 1024 * 1024;

class FileService {
public:
    FileService(db::DatabaseService db, std::filesystem::path images_dir);

    /// Refuses ".." anywhere in the text and extensions other than the image ones.
    static void validate_image_path(std::string_view requested);
    /// Refuses a canonical path outside every allowed folder (compared by components).
    static void validate_path_in_allowed_directories(const std::filesystem::path& canonical,
                                                     const std::vector<std::filesystem::path>& allowed);
    /// The images folder and the live chats' worktrees (rows without one are skipped).
    boost::asio::awaitable<std::vector<std::filesystem::path>> get_allowed_directories() const;
    /// The checked, canonical file and its bytes. Throws FileServiceError.
    boost::asio::awaitable<ServedFile> serve_file(std::string requested) const;

private:
    /// The canonical allowed folder that holds `canonical`; throws as the check does.
    static std::filesystem::path admitting_directory(const std::filesystem::path& canonical,
                                                     const std::vector<std::filesystem::path>& allowed);

    db::DatabaseService db_;
    std::filesystem::path images_dir_;
};

}  // namespace orvanta::services::files
