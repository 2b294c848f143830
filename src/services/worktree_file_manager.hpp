#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "services/confined_dir.hpp"

namespace orvanta::services {

/// Error of worktree file access: a message, and for I/O failures the error code.
class WorktreeFileError : public std::runtime_error {
public:
    explicit WorktreeFileError(const std::string& message) : std::runtime_error(message) {}
    WorktreeFileError(std::error_code code, const std::string& message)
        : std::runtime_error(message), code_(code) {}
    /// Set for I/O failures; empty for the confinement messages.
    std::error_code io_code() const { return code_; }
    bool is_io() const { return static_cast<bool>(code_); }

private:
    std::error_code code_;
};

/// The path is refused for where it leads: an absolute path, "..", a NUL, a link
/// whose target leaves the worktree, too many links, or a link swapped in on the way
/// while the path was opened. A fault of the request; its text says which.
class WorktreePathRefused : public WorktreeFileError {
public:
    using WorktreeFileError::WorktreeFileError;
};

/// The path names something other than a regular file (a folder, a FIFO, a device).
class WorktreeNotAFile : public WorktreeFileError {
public:
    using WorktreeFileError::WorktreeFileError;
};

/// The path reaches a repository's ".git", which no file route writes or deletes.
class WorktreeGitDirRefused : public WorktreeFileError {
public:
    explicit WorktreeGitDirRefused(const std::string& relative)
        : WorktreeFileError("The repository's .git cannot be changed: " + relative) {}
};

/// A file of the worktree, open for reading, and what its descriptor said of it.
struct WorktreeOpenFile {
    UniqueFd fd;
    struct stat status {};
};

struct WorktreeFileEntry {
    std::string name;
    std::string relative_path;
    std::uint64_t size = 0;
    std::chrono::system_clock::time_point modified_at{};
};

/// {name, relative_path, size, modified_at: {secs_since_epoch, nanos_since_epoch}};
/// throws WorktreeFileError("SystemTime must be later than UNIX_EPOCH") before 1970.
nlohmann::ordered_json to_json(const WorktreeFileEntry& entry);

/// Why one chat's worktree cannot be shared with another chat.
class WorktreeSharingError : public std::runtime_error {
public:
    enum class Kind { NoContainerRef, NoBranch, WorktreeNotFound, Database, Other };
    static WorktreeSharingError no_container_ref();
    static WorktreeSharingError no_branch();
    static WorktreeSharingError worktree_not_found(const std::string& folder);
    static WorktreeSharingError database(const std::string& text);
    static WorktreeSharingError other(const std::string& text);
    Kind kind() const { return kind_; }

private:
    WorktreeSharingError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

/// File access confined to a worktree: absolute paths, ".." and links whose target
/// leaves the worktree are refused (WorktreePathRefused); links that stay inside are
/// followed, also when their target does not exist yet, except that a delete
/// removes a link itself.
/// Every operation opens its path from the worktree's descriptor (`ConfinedDir`),
/// with links resolved beneath it, and works through what it opened, so a link
/// swapped in meanwhile cannot lead out. Writes and deletions never reach a ".git",
/// whether named or reached through a link. Stateless.
class WorktreeFileManager {
public:
    /// The worktree joined with `relative` once every link on the way from the
    /// worktree leads to a place inside it (the missing part is plain names). For callers
    /// that hand the path on (an editor); the file operations below check as they
    /// open. Synchronous: inspects the file system in place.
    static std::filesystem::path sanitize_path(const std::filesystem::path& worktree, const std::string& relative);

    // Blocking forms; the awaitable forms run them on the blocking pool.
    static std::optional<std::string> read_file_blocking(const std::filesystem::path& worktree,
                                                         const std::string& relative);
    /// The regular file at `relative`, opened without blocking; nothing when it does
    /// not exist. Throws WorktreeNotAFile for anything else that is there.
    static std::optional<WorktreeOpenFile> open_file_blocking(const std::filesystem::path& worktree,
                                                              const std::string& relative);
    /// Gives the written file's status (its size and time).
    static struct stat write_file_blocking(const std::filesystem::path& worktree, const std::string& relative,
                                           const std::string& text);
    /// With `only_regular`, a FIFO, socket or device is refused (WorktreeNotAFile)
    /// instead of removed; a folder is never removed; a link is removed, not its target.
    static void delete_file_blocking(const std::filesystem::path& worktree, const std::string& relative,
                                     bool only_regular = true);
    /// Copies the file at `relative` below `source_root` to the same place in
    /// `worktree`, replacing what is there and making missing folders; each side is
    /// confined to its own folder as above. False when the source does not exist.
    static bool copy_file_blocking(const std::filesystem::path& source_root, const std::filesystem::path& worktree,
                                   const std::string& relative);
    static std::vector<WorktreeFileEntry> list_files_blocking(const std::filesystem::path& worktree,
                                                              const std::string& relative_folder);

    /// The file's text; empty when it does not exist.
    static boost::asio::awaitable<std::optional<std::string>> read_file(std::filesystem::path worktree,
                                                                        std::string relative);
    /// Creates missing folders, then writes the whole file.
    static boost::asio::awaitable<void> write_file(std::filesystem::path worktree, std::string relative,
                                                   std::string text);
    /// Removes one file (not a folder); a missing file is an error.
    static boost::asio::awaitable<void> delete_file(std::filesystem::path worktree, std::string relative);
    /// Regular files of one folder (not recursive), sorted by name byte-wise.
    static boost::asio::awaitable<std::vector<WorktreeFileEntry>> list_files(std::filesystem::path worktree,
                                                                             std::string relative_folder);
    /// `list_files` of the task's context folder, given relative to the worktree
    /// (the caller resolves it from the task's path information).
    static boost::asio::awaitable<std::vector<WorktreeFileEntry>> list_context_files(
        std::filesystem::path worktree, std::string context_folder);
};

}  // namespace orvanta::services
