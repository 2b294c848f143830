#include "services/confined_dir.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>

#include "utils/file_replace.hpp"

namespace orvanta::services {

namespace fs = std::filesystem;

namespace {

using Stat = struct stat;

// Set once the kernel (or a seccomp filter in front of it) has refused openat2;
// the walk is as safe, only slower, so the process stops asking.
std::atomic<bool> openat2_unavailable{false};

constexpr int kStepFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Links followed while resolving one path before giving up, as the kernel does.
constexpr int kMaxLinks = 40;

// Tries of openat2 refused only because of a concurrent rename before the walk answers.
constexpr int kOpenat2Attempts = 4;

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

// Tries of one step of the walk that failed as "not a folder" while a folder is at
// its name by the time it is looked at.
constexpr int kStepAttempts = 4;

// What a step that failed as "not a folder" met: a link, which the caller refuses;
// a file, which is no folder; or, when a folder is there by now, a name that changed
// between the open and the look: nothing (0), for the step to be taken again.
int classify(int dir_fd, const std::string& name, int error) {
    if (error != ENOTDIR) return error;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return error;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (S_ISDIR(st.st_mode)) return 0;
    return error;
}

}  // namespace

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
        throw InvalidPathComponent(relative);
    std::vector<std::string> parts;
    for (const auto& part : rel) {
        if (part == "..") throw InvalidPathComponent(relative);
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
    const bool follow = inner == InnerLinks::Follow;
    // Without the kernel's resolution, inner links are resolved step by step and the
    // link-free path that results is opened as any other.
    auto walk_following = [&]() -> OpenedBeneath {
        const Resolved resolved = resolve(parts, true);
        if (resolved.error) return {UniqueFd(), resolved.error};
        OpenedBeneath opened = open(resolved.parts, flags, mode);
        // The resolution found no link there: one was swapped in since.
        if (opened.error == ELOOP) opened.error = kPathChanged;
        return opened;
    };
    if (resolve_ == BeneathResolve::Auto && !openat2_unavailable.load(std::memory_order_relaxed)) {
        struct open_how how {};
        how.flags = static_cast<std::uint64_t>(flags | (follow ? 0 : O_NOFOLLOW) | O_CLOEXEC);
        if (flags & (O_CREAT | O_TMPFILE)) how.mode = mode;
        // Beneath-only resolution refuses (EXDEV) any link whose target leaves the folder,
        // at whatever moment it is swapped in.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (follow ? 0 : RESOLVE_NO_SYMLINKS);
        const std::string path = joined(parts);
        // A ".." met while following a link is refused with EAGAIN when anything was
        // renamed anywhere on the system during the lookup, since the kernel then
        // cannot vouch that it stayed beneath; asked again it mostly succeeds, and
        // past a few tries the walk answers instead.
        long fd = -1;
        int error = EAGAIN;
        for (int attempt = 0; attempt < kOpenat2Attempts && error == EAGAIN; ++attempt) {
            fd = ::syscall(SYS_openat2, fd_.get(), path.c_str(), &how, sizeof how);
            error = fd >= 0 ? 0 : errno;
        }
        if (fd >= 0) return {UniqueFd(static_cast<int>(fd)), 0};
        if (error == EAGAIN) return follow ? walk_following() : walk(parts, parts.size(), flags, mode, false);
        // With O_DIRECTORY a link at the end is "not a folder" before it is a
        // link: the walk tells which it was.
        if (error == ENOTDIR) return follow ? walk_following() : walk(parts, parts.size(), flags, mode, false);
        // The kernel refuses every absolute link; one that names a place inside the
        // folder is followed by the resolution below.
        if (error == EXDEV && follow) return walk_following();
        if (error != ENOSYS && error != EPERM && error != E2BIG) return {UniqueFd(), error == EXDEV ? ELOOP : error};
        openat2_unavailable.store(true, std::memory_order_relaxed);
    }
    if (follow) return walk_following();
    return walk(parts, parts.size(), flags, mode, false);
}

ConfinedDir::Resolved ConfinedDir::resolve(const std::vector<std::string>& parts, bool follow_last) const {
    Resolved out;
    if (!fd_) {
        out.error = error_ ? error_ : EBADF;
        return out;
    }
    struct Step {
        std::string name;
        bool from_link;
    };
    std::deque<Step> pending;
    for (const auto& part : parts) pending.push_back({part, false});
    // The folders reached so far, each held open so that the next step is taken from
    // the folder that was checked, and ".." in a link's target goes back along them,
    // never above the root.
    std::vector<std::pair<std::string, UniqueFd>> held;
    auto names = [&] {
        std::vector<std::string> out_names;
        for (const auto& entry : held) out_names.push_back(entry.first);
        return out_names;
    };
    auto fail = [&](int error) {
        out.parts.clear();
        out.error = error;
        return out;
    };
    int links = 0;
    std::vector<fs::path> roots;
    while (!pending.empty()) {
        Step step = std::move(pending.front());
        pending.pop_front();
        const bool last = pending.empty();
        if (step.name.empty() || step.name == ".") continue;
        if (step.name == "..") {
            if (held.empty()) return fail(EXDEV);
            held.pop_back();
            continue;
        }
        const int dir = held.empty() ? fd_.get() : held.back().second.get();
        const int fd = ::openat(dir, step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno != ENOENT) return fail(errno);
            // What is left are names to be made beneath what was reached: the
            // caller's own, after those of a dangling link's target. A ".." among
            // them would climb out of a folder that does not exist, as the kernel
            // refuses to.
            for (const auto& rest : pending) {
                if (rest.name == "..") return fail(ENOENT);
            }
            out.parts = names();
            out.parts.push_back(std::move(step.name));
            for (auto& rest : pending) {
                if (!rest.name.empty() && rest.name != ".") out.parts.push_back(std::move(rest.name));
            }
            return out;
        }
        UniqueFd opened(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0) return fail(errno);
        if (S_ISLNK(st.st_mode) && (!last || follow_last)) {
            if (++links > kMaxLinks) return fail(ELOOP);
            char buf[PATH_MAX];
            // The link read is the one just opened, not whatever holds its name now.
            const ssize_t n = ::readlinkat(fd, "", buf, sizeof buf);
            if (n < 0) return fail(errno);
            if (static_cast<std::size_t>(n) >= sizeof buf) return fail(ENAMETOOLONG);
            std::string target(buf, static_cast<std::size_t>(n));
            if (target.empty()) return fail(ELOOP);
            if (target.front() == '/') {
                // An absolute link is followed only when it names a place inside the
                // folder (its real location); it goes on from the folder's descriptor.
                // The folder as named and as it really is (the name may pass links).
                if (roots.empty()) {
                    std::error_code ec;
                    roots.push_back(fs::absolute(path_, ec).lexically_normal());
                    const fs::path real = fs::canonical(path_, ec);
                    if (!ec) roots.push_back(real);
                }
                const fs::path absolute(target);
                std::optional<std::string> rest;
                for (const auto& base : roots) {
                    auto t = absolute.begin();
                    bool inside = true;
                    for (auto r = base.begin(); r != base.end(); ++r) {
                        if (r->empty() && std::next(r) == base.end()) break;
                        if (t == absolute.end() || *t != *r) {
                            inside = false;
                            break;
                        }
                        ++t;
                    }
                    if (!inside) continue;
                    rest.emplace();
                    for (; t != absolute.end(); ++t) *rest += "/" + t->string();
                    break;
                }
                if (!rest) return fail(EXDEV);
                target = *rest;
                held.clear();
            }
            std::vector<std::string> target_parts;
            std::size_t start = 0;
            while (start <= target.size()) {
                auto end = target.find('/', start);
                if (end == std::string::npos) end = target.size();
                if (end > start) target_parts.push_back(target.substr(start, end - start));
                start = end + 1;
            }
            for (auto it = target_parts.rbegin(); it != target_parts.rend(); ++it) pending.push_front({*it, true});
            continue;
        }
        if (last) {
            out.parts = names();
            out.parts.push_back(std::move(step.name));
            return out;
        }
        if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
        held.emplace_back(std::move(step.name), std::move(opened));
    }
    out.parts = names();
    return out;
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
        int fd = -1;
        for (int attempt = 0;; ++attempt) {
            fd = ::openat(dir, name, step_flags, last ? mode : mode_t{0});
            if (fd < 0 && errno == ENOENT && create_missing && (!last || (flags & O_DIRECTORY))) {
                if (::mkdirat(dir, name, 0777) == 0 || errno == EEXIST) fd = ::openat(dir, name, step_flags, 0);
            }
            if (fd >= 0) break;
            const int error = classify(dir, parts[i], errno);
            if (error != 0) return {UniqueFd(), error};
            // The name turned from a folder into something else and back meanwhile.
            if (attempt + 1 == kStepAttempts) return {UniqueFd(), kPathChanged};
        }
        held.reset(fd);
        dir = fd;
    }
    return {std::move(held), 0};
}

ConfinedDir::Parent ConfinedDir::open_parent(const std::vector<std::string>& parts, bool create_missing,
                                             InnerLinks inner) const {
    Parent out;
    out.name = parts.back();
    const std::vector<std::string> folders(parts.begin(), parts.end() - 1);
    out.dir = open(folders, O_RDONLY | O_DIRECTORY, 0, inner);
    if (out.dir.error == ENOENT && create_missing) {
        std::vector<std::string> plain = folders;
        if (inner == InnerLinks::Follow) {
            const Resolved resolved = resolve(folders, true);
            if (resolved.error) {
                out.dir = {UniqueFd(), resolved.error};
                return out;
            }
            plain = resolved.parts;
        }
        out.dir = plain.empty() ? open(plain, O_RDONLY | O_DIRECTORY)
                                : walk(plain, plain.size(), O_RDONLY | O_DIRECTORY, 0, true);
    }
    return out;
}

namespace {

// The body of a replacement written by `fill` into the temporary file's descriptor;
// false with errno set when it fails.
struct stat replace_file_at(int dir_fd, const std::string& name, unsigned new_mode, int& error,
                            const std::function<bool(int)>& fill) {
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

    const auto replaced = utils::files::replace_in_folder(dir_fd, name, mode, utils::files::Sync::Now, fill);
    if (replaced.error) {
        error = replaced.error;
        return {};
    }
    return replaced.written;
}

}  // namespace

struct stat write_file_at(int dir_fd, const std::string& name, std::string_view bytes, unsigned new_mode,
                          int& error) {
    return replace_file_at(dir_fd, name, new_mode, error,
                           [bytes](int fd) { return utils::files::write_all(fd, bytes); });
}

struct stat copy_file_at(int dir_fd, const std::string& name, int source_fd, unsigned new_mode, int& error) {
    return replace_file_at(dir_fd, name, new_mode, error, [source_fd](int fd) {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(source_fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (n == 0) return true;
            if (!utils::files::write_all(fd, std::string_view(buf, static_cast<std::size_t>(n)))) return false;
        }
    });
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
