#include "services/worktree_file_manager.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <type_traits>

#include "services/git/process.hpp"
#include "utils/blocking.hpp"

namespace orvanta::services {

namespace fs = std::filesystem;

namespace {

WorktreeFileError io_error(std::error_code ec) { return WorktreeFileError(ec, ec.message()); }

WorktreeFileError io_error_errno() { return io_error(std::error_code(errno, std::generic_category())); }

WorktreeFileError errno_error(int error) { return io_error(std::error_code(error, std::generic_category())); }

// The refusals, each in words for what happened; a link out is the traversal of
// the worktree that confinement exists to stop.
WorktreePathRefused leads_out() { return WorktreePathRefused("Path traversal chat detected"); }

WorktreePathRefused changed_while_opened(const std::string& relative) {
    return WorktreePathRefused("A link took the place of a name on the path while it was opened: " + relative);
}

WorktreePathRefused too_many_links(const std::string& relative) {
    return WorktreePathRefused("Too many levels of symbolic links: " + relative);
}

// The plain names of `relative`, or its refusal.
std::vector<std::string> parts_of(const std::string& relative) {
    try {
        return ConfinedDir::components(relative);
    } catch (const InvalidPathComponent& e) {
        throw WorktreePathRefused(e.what());
    }
}

// Throws the failure of a resolution or of an open that follows inner links.
[[noreturn]] void throw_following_failure(int error, const std::string& relative) {
    if (error == EXDEV) throw leads_out();
    if (error == ELOOP) throw too_many_links(relative);
    if (error == kPathChanged) throw changed_while_opened(relative);
    throw errno_error(error);
}

// Throws the failure of an open, with no link followed, of names a resolution found
// free of links: a link there now was swapped in since.
[[noreturn]] void throw_resolved_open_failure(int error, const std::string& relative) {
    if (error == ELOOP || error == kPathChanged) throw changed_while_opened(relative);
    throw errno_error(error);
}

// Where `parts` really lead inside the worktree; a way out is refused.
std::vector<std::string> resolved_within(const ConfinedDir& root, const std::vector<std::string>& parts,
                                         bool follow_last, const std::string& relative) {
    auto resolved = root.resolve(parts, follow_last);
    if (resolved.error) throw_following_failure(resolved.error, relative);
    return std::move(resolved.parts);
}

// `f` with a failure other than the manager's own turned into an I/O error.
template <class F>
auto with_io_failures(F f) {
    return [f = std::move(f)]() mutable -> std::invoke_result_t<F&> {
        try {
            return f();
        } catch (const WorktreeFileError&) {
            throw;
        } catch (const std::exception&) {
            throw WorktreeFileError(std::make_error_code(std::errc::io_error), "background task failed");
        }
    };
}

}  // namespace

nlohmann::ordered_json to_json(const WorktreeFileEntry& e) {
    auto since = e.modified_at.time_since_epoch();
    if (since.count() < 0) throw WorktreeFileError("SystemTime must be later than UNIX_EPOCH");
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    nlohmann::ordered_json j;
    j["name"] = e.name;
    j["relative_path"] = e.relative_path;
    j["size"] = e.size;
    j["modified_at"] = {{"secs_since_epoch", static_cast<std::uint64_t>(secs.count())},
                        {"nanos_since_epoch", static_cast<std::uint32_t>(nanos.count())}};
    return j;
}

WorktreeSharingError WorktreeSharingError::no_container_ref() {
    return WorktreeSharingError(Kind::NoContainerRef, "Source chat has no container reference");
}
WorktreeSharingError WorktreeSharingError::no_branch() {
    return WorktreeSharingError(Kind::NoBranch, "Source chat has no branch");
}
WorktreeSharingError WorktreeSharingError::worktree_not_found(const std::string& folder) {
    return WorktreeSharingError(Kind::WorktreeNotFound, "Worktree directory does not exist: " + folder);
}
WorktreeSharingError WorktreeSharingError::database(const std::string& text) {
    return WorktreeSharingError(Kind::Database, "Database error: " + text);
}
WorktreeSharingError WorktreeSharingError::other(const std::string& text) {
    return WorktreeSharingError(Kind::Other, "Other error: " + text);
}

fs::path WorktreeFileManager::sanitize_path(const fs::path& worktree, const std::string& relative) {
    const auto parts = parts_of(relative);
    const fs::path joined = relative.empty() ? worktree : worktree / fs::path(relative);
    const ConfinedDir root(worktree);
    // Nothing exists below a missing worktree, so no link can be in the way.
    if (root.error() == ENOENT || parts.empty()) return joined;
    if (root.error()) throw errno_error(root.error());
    const auto resolved = root.resolve(parts, true);
    // A file used as a folder: nothing beyond it exists, and nothing can be made there.
    if (resolved.error == ENOTDIR) return joined;
    if (resolved.error) throw_following_failure(resolved.error, relative);
    return joined;
}

std::optional<WorktreeOpenFile> WorktreeFileManager::open_file_blocking(const fs::path& worktree,
                                                                        const std::string& relative) {
    const auto parts = parts_of(relative);
    const ConfinedDir root(worktree);
    // Non-blocking, so a FIFO put where a file is expected is refused, not waited on.
    // A link that stays inside the worktree (a CLAUDE.md linked to AGENTS.md) is read
    // through.
    auto opened = root.open(parts, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, ConfinedDir::InnerLinks::Follow);
    if (opened.error == ENOENT || opened.error == ENOTDIR) return std::nullopt;
    if (opened.error) throw_following_failure(opened.error, relative);
    WorktreeOpenFile file;
    file.fd = std::move(opened.fd);
    if (::fstat(file.fd.get(), &file.status) != 0) throw io_error_errno();
    if (!S_ISREG(file.status.st_mode)) {
        const auto code = S_ISDIR(file.status.st_mode) ? std::make_error_code(std::errc::is_a_directory)
                                                       : std::make_error_code(std::errc::invalid_argument);
        throw WorktreeNotAFile(code, "Not a regular file: " + relative);
    }
    // Regular files never block; reads go on in the ordinary mode.
    ::fcntl(file.fd.get(), F_SETFL, ::fcntl(file.fd.get(), F_GETFL) & ~O_NONBLOCK);
    return file;
}

std::optional<std::string> WorktreeFileManager::read_file_blocking(const fs::path& worktree,
                                                                   const std::string& relative) {
    auto file = open_file_blocking(worktree, relative);
    if (!file) return std::nullopt;
    int error = 0;
    std::string content = read_all(file->fd.get(), std::numeric_limits<std::uint64_t>::max(), error);
    if (error) throw io_error(std::error_code(error, std::generic_category()));
    if (!git::is_valid_utf8(content))
        throw WorktreeFileError(std::make_error_code(std::errc::illegal_byte_sequence),
                                "stream did not contain valid UTF-8");
    return content;
}

struct stat WorktreeFileManager::write_file_blocking(const fs::path& worktree, const std::string& relative,
                                                     const std::string& text) {
    const auto parts = parts_of(relative);
    if (ConfinedDir::reaches_git_dir(parts)) throw WorktreeGitDirRefused(relative);
    if (parts.empty()) throw WorktreeNotAFile(std::make_error_code(std::errc::is_a_directory), "Not a regular file: " + relative);
    const ConfinedDir root(worktree);
    if (root.error()) throw errno_error(root.error());
    // A link that stays inside (CLAUDE.md to AGENTS.md) is written through: the text
    // goes to its target, which must not be in a ".git", and is made when missing.
    const auto real = resolved_within(root, parts, true, relative);
    if (ConfinedDir::reaches_git_dir(real)) throw WorktreeGitDirRefused(relative);
    if (real.empty()) throw WorktreeNotAFile(std::make_error_code(std::errc::is_a_directory), "Not a regular file: " + relative);
    // The resolved path has no link left; opening it without following any makes a
    // link swapped in since then fail rather than lead out.
    auto parent = root.open_parent(real, true);
    if (parent.dir.error) throw_resolved_open_failure(parent.dir.error, relative);
    // Through a temporary file and a rename in the folder just opened: an agent
    // reading the file meanwhile sees the old text or the new one, a failed write
    // leaves the old one, and no link met on the way is followed.
    int error = 0;
    const struct stat written = write_file_at(parent.dir.fd.get(), parent.name, text, 0644, error);
    if (error == ELOOP) throw changed_while_opened(relative);
    if (error == EISDIR || error == EINVAL)
        throw WorktreeNotAFile(std::error_code(error, std::generic_category()), "Not a regular file: " + relative);
    if (error) throw errno_error(error);
    return written;
}

void WorktreeFileManager::delete_file_blocking(const fs::path& worktree, const std::string& relative,
                                               bool only_regular) {
    const auto parts = parts_of(relative);
    if (ConfinedDir::reaches_git_dir(parts)) throw WorktreeGitDirRefused(relative);
    if (parts.empty()) throw io_error(std::make_error_code(std::errc::is_a_directory));
    const ConfinedDir root(worktree);
    if (root.error()) throw errno_error(root.error());
    // Links to folders on the way are followed; the last name is what goes, a link
    // included, never the file it names.
    const auto real = resolved_within(root, parts, false, relative);
    if (real.empty()) throw io_error(std::make_error_code(std::errc::is_a_directory));
    if (ConfinedDir::reaches_git_dir(real)) throw WorktreeGitDirRefused(relative);
    auto parent = root.open_parent(real, false);
    if (parent.dir.error) throw_resolved_open_failure(parent.dir.error, relative);
    const int dir = parent.dir.fd.get();
    struct stat st {};
    if (::fstatat(dir, parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw io_error_errno();
    if (S_ISLNK(st.st_mode)) {
        // A link that leads out is refused like any path through it; one that stays
        // inside goes, whether or not its target exists.
        (void)resolved_within(root, real, true, relative);
    } else if (only_regular && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        throw WorktreeNotAFile(std::make_error_code(std::errc::invalid_argument), "Not a regular file: " + relative);
    }
    // The entry goes from the folder just opened; a folder refuses (EISDIR).
    if (::unlinkat(dir, parent.name.c_str(), 0) != 0) throw io_error_errno();
}

bool WorktreeFileManager::copy_file_blocking(const fs::path& source_root, const fs::path& worktree,
                                             const std::string& relative) {
    auto source = open_file_blocking(source_root, relative);
    if (!source) return false;
    const auto parts = parts_of(relative);
    if (ConfinedDir::reaches_git_dir(parts)) throw WorktreeGitDirRefused(relative);
    const ConfinedDir root(worktree);
    if (root.error()) throw errno_error(root.error());
    const auto real = resolved_within(root, parts, true, relative);
    if (real.empty() || ConfinedDir::reaches_git_dir(real)) throw WorktreeGitDirRefused(relative);
    auto parent = root.open_parent(real, true);
    if (parent.dir.error) throw_resolved_open_failure(parent.dir.error, relative);
    int error = 0;
    (void)copy_file_at(parent.dir.fd.get(), parent.name, source->fd.get(), source->status.st_mode & 07777, error);
    if (error == ELOOP) throw changed_while_opened(relative);
    if (error == EISDIR || error == EINVAL)
        throw WorktreeNotAFile(std::error_code(error, std::generic_category()), "Not a regular file: " + relative);
    if (error) throw errno_error(error);
    return true;
}

std::vector<WorktreeFileEntry> WorktreeFileManager::list_files_blocking(const fs::path& worktree,
                                                                        const std::string& relative_folder) {
    const auto parts = parts_of(relative_folder);
    const ConfinedDir root(worktree);
    // A folder named through a link inside (d2 to docs) is listed; its entries that
    // are links are left out, as folders are.
    auto opened = root.open(parts, O_RDONLY | O_DIRECTORY, 0, ConfinedDir::InnerLinks::Follow);
    if (opened.error) throw_following_failure(opened.error, relative_folder);
    DIR* listing = ::fdopendir(opened.fd.get());
    if (!listing) throw io_error_errno();
    const int dir = opened.fd.get();
    (void)opened.fd.release();  // the listing owns it now
    std::unique_ptr<DIR, int (*)(DIR*)> closing(listing, &::closedir);
    std::vector<WorktreeFileEntry> out;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (!entry) {
            if (errno != 0) throw io_error_errno();
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw io_error_errno();
        if (!S_ISREG(st.st_mode)) continue;
        WorktreeFileEntry e;
        e.name = git::lossy_utf8(name);
        e.relative_path = relative_folder == "." ? e.name : git::lossy_utf8(relative_folder) + "/" + e.name;
        e.size = static_cast<std::uint64_t>(st.st_size);
        e.modified_at = std::chrono::system_clock::time_point(std::chrono::duration_cast<
                                                              std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        out.push_back(std::move(e));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const WorktreeFileEntry& a, const WorktreeFileEntry& b) { return a.name < b.name; });
    return out;
}

boost::asio::awaitable<std::optional<std::string>> WorktreeFileManager::read_file(fs::path worktree,
                                                                                  std::string relative) {
    auto work = with_io_failures([=] { return read_file_blocking(worktree, relative); });
    co_return co_await utils::spawn_blocking(std::move(work));
}

boost::asio::awaitable<void> WorktreeFileManager::write_file(fs::path worktree, std::string relative,
                                                             std::string text) {
    auto work = with_io_failures([=] { write_file_blocking(worktree, relative, text); });
    co_await utils::spawn_blocking(std::move(work));
}

boost::asio::awaitable<void> WorktreeFileManager::delete_file(fs::path worktree, std::string relative) {
    auto work = with_io_failures([=] { delete_file_blocking(worktree, relative); });
    co_await utils::spawn_blocking(std::move(work));
}

boost::asio::awaitable<std::vector<WorktreeFileEntry>> WorktreeFileManager::list_files(fs::path worktree,
                                                                                       std::string relative_folder) {
    auto work = with_io_failures([=] { return list_files_blocking(worktree, relative_folder); });
    co_return co_await utils::spawn_blocking(std::move(work));
}

boost::asio::awaitable<std::vector<WorktreeFileEntry>> WorktreeFileManager::list_context_files(
    fs::path worktree, std::string context_folder) {
    co_return co_await list_files(std::move(worktree), std::move(context_folder));
}

}  // namespace orvanta::services
