#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/unique_fd.hpp"

namespace orvanta::services {

/// A relative path that cannot name anything beneath a folder: absolute, with a
/// ".." step, or holding a NUL. Its text is "Invalid path component: {relative}".
class InvalidPathComponent : public std::invalid_argument {
public:
    explicit InvalidPathComponent(const std::string& relative)
        : std::invalid_argument("Invalid path component: " + relative) {}
};

using utils::UniqueFd;

/// How a path beneath a folder is resolved: `Auto` asks the kernel (openat2) for a
/// beneath-only resolution and falls back to the walk where it has none (before
/// Linux 5.6, or where a filter refuses the call); `Walk` always opens one component
/// at a time with O_NOFOLLOW, following inner links step by step through `resolve`.
/// The walk holds each folder it passed open, so it cannot be led out by a link; it
/// cannot tell, as the kernel does, that a folder on the way was moved out of the
/// tree by a rename between two of its steps.
enum class BeneathResolve { Auto, Walk };

/// The errno with which an open that follows inner links says that the path changed
/// while it was followed: a link took the place of a name that the resolution had
/// found to be no link. Asked again, the path may open, or be refused for where it
/// leads then.
inline constexpr int kPathChanged = EAGAIN;

/// A descriptor, or the errno of the open that failed.
struct OpenedBeneath {
    UniqueFd fd;
    int error = 0;
};

/// One folder, opened once, and the entries beneath it, each reached from the
/// folder's descriptor: without following any link, or following only links that
/// stay beneath it. Because the check is the open, a link swapped in anywhere below
/// the folder at any moment makes the open fail (ELOOP) instead of leading out;
/// work is then done through the descriptor that was opened. Blocking.
class ConfinedDir {
public:
    /// Opens `folder` itself (a link naming the folder is followed: the caller chose
    /// the folder). Check `error()`: ENOENT when it does not exist.
    explicit ConfinedDir(const std::filesystem::path& folder, BeneathResolve resolve = BeneathResolve::Auto);
    /// The folder already open as `fd` (a folder descriptor); `folder` names it in messages.
    ConfinedDir(const std::filesystem::path& folder, UniqueFd fd, BeneathResolve resolve = BeneathResolve::Auto)
        : path_(folder), resolve_(resolve), fd_(std::move(fd)), error_(fd_ ? 0 : EBADF) {}

    /// The plain names of a relative path; "." and empty steps are dropped.
    /// Throws InvalidPathComponent for an absolute path, a ".." step or a NUL.
    static std::vector<std::string> components(const std::string& relative);
    /// Whether one step is ".git": a repository's own files are never written or
    /// deleted through a file route.
    static bool reaches_git_dir(const std::vector<std::string>& parts);

    const std::filesystem::path& path() const { return path_; }
    int error() const { return error_; }
    int fd() const { return fd_.get(); }

    /// Whether links that stay beneath the folder are followed. Followed links are
    /// resolved beneath the folder (by the kernel, or step by step by the walk), and
    /// a link whose target leaves the folder, is absolute or dangles is refused.
    enum class InnerLinks { Refuse, Follow };

    /// Opens `parts` beneath the folder with `flags` (O_NOFOLLOW and O_CLOEXEC are
    /// added); no parts opens the folder itself again. With `InnerLinks::Refuse`,
    /// ELOOP when a link is met on the way or at the end. With `InnerLinks::Follow`,
    /// EXDEV when a link leads out, ELOOP past 40 links, `kPathChanged` when a link
    /// was swapped in while the path was followed; a link whose target beneath does
    /// not exist is a name that does not exist (ENOENT). A name on the way that
    /// turns from a folder into something else and back while it is opened is asked
    /// again, so that a race is never answered as "not a folder".
    OpenedBeneath open(const std::vector<std::string>& parts, int flags, mode_t mode = 0,
                       InnerLinks inner = InnerLinks::Refuse) const;

    /// Where `parts` lead once every link on the way (and at the end, with
    /// `follow_last`) is replaced by its target: plain names beneath the folder, with
    /// no link among the existing ones at the moment of the walk. Names that do not
    /// exist yet are kept as given, also those a dangling link names beneath the
    /// folder. EXDEV for a link that leads out (an absolute one naming a place
    /// outside, or one whose ".." climbs above the folder), ELOOP past 40 links,
    /// ENOTDIR for a file used as a folder. The answer is a path to open with
    /// `InnerLinks::Refuse`: a link swapped in after the walk makes that open fail
    /// instead of leading anywhere.
    struct Resolved {
        std::vector<std::string> parts;
        int error = 0;
    };
    Resolved resolve(const std::vector<std::string>& parts, bool follow_last) const;

    /// The folder holding the last of `parts` (O_RDONLY|O_DIRECTORY) and that last
    /// name; missing folders on the way are made (0777 before the umask) when
    /// `create_missing`. Links to folders beneath are followed with `InnerLinks::Follow`;
    /// the last name itself is never resolved. `parts` must not be empty.
    struct Parent {
        OpenedBeneath dir;
        std::string name;
    };
    Parent open_parent(const std::vector<std::string>& parts, bool create_missing,
                       InnerLinks inner = InnerLinks::Refuse) const;

private:
    OpenedBeneath walk(const std::vector<std::string>& parts, std::size_t count, int flags, mode_t mode,
                       bool create_missing) const;

    std::filesystem::path path_;
    BeneathResolve resolve_;
    UniqueFd fd_;
    int error_ = 0;
};

/// Writes `bytes` as the file `name` of the folder `dir_fd` through a temporary
/// file made in that folder and renamed over the name within it, so a failed write
/// leaves the old text and nothing outside the folder is ever written. A link or
/// anything but a regular file at `name` is not replaced (ELOOP, EISDIR, EINVAL). A
/// new file gets `new_mode`; an existing one keeps its bits. Gives the written file's
/// status, or sets `error`.
struct stat write_file_at(int dir_fd, const std::string& name, std::string_view bytes, unsigned new_mode,
                          int& error);

/// `write_file_at` with the rest of the open file `source_fd` as the bytes.
struct stat copy_file_at(int dir_fd, const std::string& name, int source_fd, unsigned new_mode, int& error);

/// Reads the open file whole, at most `max_bytes` (more sets EFBIG). Sets `error`.
std::string read_all(int fd, std::uint64_t max_bytes, int& error);

}  // namespace orvanta::services
