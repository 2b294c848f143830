#pragma once

// Folder listing and discovery of git repositories for registering projects.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace orvanta::services::files {

class FilesystemError : public std::runtime_error {
public:
    enum class Kind { DirectoryDoesNotExist, PathIsNotDirectory, Io };
    FilesystemError(Kind kind, std::string text);
    Kind kind() const { return kind_; }
    /// For `Io`: the error itself, without the "Failed to read directory: " lead.
    const std::string& detail() const { return detail_; }

private:
    Kind kind_;
    std::string detail_;
};

struct DirectoryEntry {
    std::string name;
    std::filesystem::path path;
    bool is_directory = false;
    bool is_git_repo = false;
    std::optional<std::uint64_t> last_modified;
};

struct DirectoryListResponse {
    std::vector<DirectoryEntry> entries;
    std::string current_path;
};

/// Set by the soft time limit: the walk stops descending and returns what it found.
using CancelToken = std::shared_ptr<std::atomic<bool>>;

/// Stateless; every call reads the disk anew.
class FilesystemService {
public:
    static std::filesystem::path get_home_directory();
    /// Throws FilesystemError (DirectoryDoesNotExist for any unreadable path).
    static void verify_directory(const std::filesystem::path& path);
    static std::set<std::string> get_directories_to_skip();
    static std::vector<std::filesystem::path> get_safe_home_subdirectories();
    /// The folder's visible entries, folders first, then by lower-cased name. Blocking.
    static DirectoryListResponse list_directory(const std::optional<std::filesystem::path>& path);

    /// The repositories below the start folders (the start folders included), at most
    /// `max_depth` levels down, the most recently changed first. Never fails. Blocking.
    static std::vector<DirectoryEntry> list_git_repos_inner(const std::vector<std::filesystem::path>& starts,
                                                            std::optional<std::size_t> max_depth,
                                                            const CancelToken& token);
    /// The walk on the blocking pool: after `soft` it stops descending; after `hard`
    /// the call fails with FilesystemError Io "Operation forcibly terminated due to
    /// hard timeout" and the walk's late result is dropped.
    static boost::asio::awaitable<std::vector<DirectoryEntry>> list_git_repos_with_timeout(
        std::vector<std::filesystem::path> starts, std::chrono::milliseconds soft, std::chrono::milliseconds hard,
        std::optional<std::size_t> max_depth);
    /// The same over the user's common project folders (and the working folder).
    static boost::asio::awaitable<std::vector<DirectoryEntry>> list_common_git_repos(
        std::chrono::milliseconds soft, std::chrono::milliseconds hard, std::optional<std::size_t> max_depth);
    /// The start folders of `list_common_git_repos`.
    static std::vector<std::filesystem::path> common_start_folders();
};

}  // namespace orvanta::services::files
