#include "services/confined_dir.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

#include "services/worktree_file_manager.hpp"

namespace orvanta::services {

namespace fs = std::filesystem;

namespace {

using Stat = struct stat;

// Set once the kernel (or a seccomp filter in front of it) has refused openat2;
// the walk is as safe, only slower, so the process stops asking.
std::atomic<bool> openat2_unavailable{false};

constexpr int kStepFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

// A step that failed as "not a folder" may have been a link: say so, since a link
// is what the caller refuses.
int classify(int dir_fd, const std::string& name, int error) {
    if (error != ENOTDIR) return error;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
    return error;
}

}  // namespace

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

ConfinedDir::ConfinedDir(const fs::path& folder, BeneathResolve resolve) : path_(folder), resolve_(resolve) {
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error_ = errno;
        return;
    }
    fd_.reset(fd);
}

std::vector<std::string> ConfinedDir::components(const std::string& relative) {
    const fs::path rel(relative);
    if (relative.find('\0') != std::string::npos || rel.has_root_name() || rel.has_root_directory())
        throw WorktreeFileError("Invalid path component: " + relative);
    std::vector<std::string> parts;
    for (const auto& part : rel) {
        if (part == "..") throw WorktreeFileError("Invalid path component: " + relative);
        if (part.empty() || part == ".") continue;
        parts.push_back(part.native());
    }
    return parts;
}

bool ConfinedDir::reaches_git_dir(const std::vector<std::string>& parts) {
    for (const auto& part : parts) {
        if (part == ".git") return true;
    }
    return false;
}

OpenedBeneath ConfinedDir::open(const std::vector<std::string>& parts, int flags, mode_t mode, InnerLinks inner) const {
    if (!fd_) return {UniqueFd(), error_ ? error_ : EBADF};
    if (parts.empty()) {
        const int fd = ::openat(fd_.get(), ".", flags | O_CLOEXEC, mode);
        return fd < 0 ? OpenedBeneath{UniqueFd(), errno} : OpenedBeneath{UniqueFd(fd), 0};
    }
    if (resolve_ == BeneathResolve::Auto && !openat2_unavailable.load(std::memory_order_relaxed)) {
        struct open_how how {};
        const bool follow = inner == InnerLinks::Follow;
        how.flags = static_cast<std::uint64_t>(flags | (follow ? 0 : O_NOFOLLOW) | O_CLOEXEC);
        if (flags & (O_CREAT | O_TMPFILE)) how.mode = mode;
        // Beneath-only resolution refuses (EXDEV) any link whose target leaves the folder,
        // at whatever moment it is swapped in.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (follow ? 0 : RESOLVE_NO_SYMLINKS);
        const std::string path = joined(parts);
        const long fd = ::syscall(SYS_openat2, fd_.get(), path.c_str(), &how, sizeof how);
        if (fd >= 0) return {UniqueFd(static_cast<int>(fd)), 0};
        const int error = errno;
        // With O_DIRECTORY a link at the end is "not a folder" before it is a
        // link: the walk tells which it was.
        if (error == ENOTDIR) return walk(parts, parts.size(), flags, mode, false);
        if (error != ENOSYS && error != EPERM && error != E2BIG) return {UniqueFd(), error == EXDEV ? ELOOP : error};
        openat2_unavailable.store(true, std::memory_order_relaxed);
    }
    return walk(parts, parts.size(), flags, mode, false);
}

OpenedBeneath ConfinedDir::walk(const std::vector<std::string>& parts, std::size_t count, int flags, mode_t mode,
                                bool create_missing) const {
    if (!fd_) return {UniqueFd(), error_ ? error_ : EBADF};
    int dir = fd_.get();
    UniqueFd held;
    for (std::size_t i = 0; i < count; ++i) {
        const bool last = i + 1 == count;
        const int step_flags = last ? flags | O_NOFOLLOW | O_CLOEXEC : kStepFlags;
        const char* name = parts[i].c_str();
        int fd = ::openat(dir, name, step_flags, last ? mode : mode_t{0});
        if (fd < 0 && errno == ENOENT && create_missing && (!last || (flags & O_DIRECTORY))) {
            if (::mkdirat(dir, name, 0777) == 0 || errno == EEXIST) fd = ::openat(dir, name, step_flags, 0);
        }
        if (fd < 0) return {UniqueFd(), classify(dir, parts[i], errno)};
        held.reset(fd);
        dir = fd;
    }
    return {std::move(held), 0};
}

ConfinedDir::Parent ConfinedDir::open_parent(const std::vector<std::string>& parts, bool create_missing) const {
    Parent out;
    out.name = parts.back();
    const std::vector<std::string> folders(parts.begin(), parts.end() - 1);
    out.dir = open(folders, O_RDONLY | O_DIRECTORY);
    if (out.dir.error == ENOENT && create_missing) out.dir = walk(folders, folders.size(), O_RDONLY | O_DIRECTORY, 0, true);
    return out;
}

struct stat write_file_at(int dir_fd, const std::string& name, std::string_view bytes, unsigned new_mode,
                          int& error) {
    error = 0;
    Stat st{};
    mode_t mode = static_cast<mode_t>(new_mode);
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) error = ELOOP;
        else if (S_ISDIR(st.st_mode)) error = EISDIR;
        else if (!S_ISREG(st.st_mode)) error = EINVAL;
        if (error) return {};
        mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        error = errno;
        return {};
    }

    // The temporary name stays within the file system's limit for one name.
    std::random_device rd;
    const std::string tmp = "." + name.substr(0, 180) + ".tmp-" + std::to_string(::getpid()) + "-" +
                            std::to_string(rd());
    const int fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        error = errno;
        return {};
    }
    auto abandon = [&] {
        error = errno;
        ::close(fd);
        ::unlinkat(dir_fd, tmp.c_str(), 0);
        return Stat{};
    };
    // openat() applied the umask; the file gets the intended bits.
    if (::fchmod(fd, mode) != 0) return abandon();
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon();
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return abandon();
    Stat written{};
    if (::fstat(fd, &written) != 0) return abandon();
    if (::close(fd) != 0) {
        error = errno;
        ::unlinkat(dir_fd, tmp.c_str(), 0);
        return {};
    }
    // Within the one folder: whatever was swapped in at the name is replaced as an
    // entry, never followed.
    if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) {
        error = errno;
        ::unlinkat(dir_fd, tmp.c_str(), 0);
        return {};
    }
    ::fsync(dir_fd);
    return written;
}

std::string read_all(int fd, std::uint64_t max_bytes, int& error) {
    error = 0;
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return {};
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > max_bytes) {
            error = EFBIG;
            return {};
        }
    }
    return out;
}

}  // namespace orvanta::services
