#include "services/worktree_file_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "executors/file_write.hpp"
#include "services/git/process.hpp"
#include "services/git/run_blocking.hpp"
#include "utils/file_read.hpp"

namespace orvanta::services {

namespace fs = std::filesystem;

namespace {

// Links followed while resolving one path before giving up, as the kernel does.
constexpr int kMaxLinkDepth = 40;

bool exists_following_links(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

fs::path without_trailing_separator(fs::path p) {
    while (!p.empty() && p.filename().empty() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    return p;
}

fs::path canonicalize_at_depth(const fs::path& input, int depth) {
    if (depth > kMaxLinkDepth)
        throw WorktreeFileError("Failed to canonicalize path: " +
                                std::make_error_code(std::errc::too_many_symbolic_link_levels).message());
    fs::path path = without_trailing_separator(input);
    std::error_code ec;
    if (exists_following_links(path)) {
        fs::path c = fs::canonical(path, ec);
        if (ec) throw WorktreeFileError("Failed to canonicalize path: " + ec.message());
        return c;
    }
    fs::path current = path;
    std::vector<fs::path> names;
    while (!exists_following_links(current)) {
        fs::path name = current.filename();
        if (name.empty()) break;
        names.push_back(name);
        if (!current.has_parent_path() || current.parent_path() == current)
            throw WorktreeFileError("Invalid path structure");
        current = current.parent_path();
    }
    if (exists_following_links(current)) {
        fs::path c = fs::canonical(current, ec);
        if (ec) throw WorktreeFileError("Failed to canonicalize existing part: " + ec.message());
        current = c;
    }
    // Put the missing names back; a name that is a (dangling) link leads to its
    // target, which is where a write through it would land.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        fs::path next = current / *it;
        auto st = fs::symlink_status(next, ec);
        if (!ec && fs::is_symlink(st)) {
            fs::path target = fs::read_symlink(next, ec);
            if (ec) throw WorktreeFileError("Failed to canonicalize path: " + ec.message());
            current = canonicalize_at_depth(target.is_absolute() ? target : current / target, depth + 1);
        } else {
            current = next;
        }
    }
    return current;
}

bool is_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end()) break;  // trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

WorktreeFileError io_error(std::error_code ec) { return WorktreeFileError(ec, ec.message()); }

WorktreeFileError io_error_errno() { return io_error(std::error_code(errno, std::generic_category())); }

template <class F>
auto on_blocking_pool(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    try {
        auto op = git::run_blocking(std::move(f));
        co_return co_await std::move(op);
    } catch (const WorktreeFileError&) {
        throw;
    } catch (const std::exception&) {
        throw WorktreeFileError(std::make_error_code(std::errc::io_error), "background task failed");
    }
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

fs::path WorktreeFileManager::canonicalize_within(const fs::path& path) { return canonicalize_at_depth(path, 0); }

fs::path WorktreeFileManager::sanitize_path(const fs::path& worktree, const std::string& relative) {
    const fs::path rel(relative);
    if (relative.find('\0') != std::string::npos || rel.has_root_name() || rel.has_root_directory())
        throw WorktreeFileError("Invalid path component: " + relative);
    for (const auto& part : rel) {
        if (part == "..") throw WorktreeFileError("Invalid path component: " + relative);
    }
    const fs::path real_worktree = canonicalize_within(worktree);
    const fs::path joined = relative.empty() ? worktree : worktree / rel;
    const fs::path real_joined = canonicalize_within(joined);
    if (!is_within(real_joined, real_worktree)) throw WorktreeFileError("Path traversal chat detected");
    return joined;
}

std::optional<std::string> WorktreeFileManager::read_file_blocking(const fs::path& worktree,
                                                                   const std::string& relative) {
    fs::path p = sanitize_path(worktree, relative);
    std::optional<std::string> read;
    try {
        read = utils::files::read_regular_file_if_exists(p);
    } catch (const utils::files::NotRegularFile& e) {
        // A FIFO would hold a blocking-pool thread until someone writes to it.
        throw WorktreeFileError(e.code(), "Not a regular file: " + relative);
    } catch (const std::system_error& e) {
        throw io_error(std::error_code(e.code().value(), std::generic_category()));
    }
    if (!read) return std::nullopt;
    std::string content = std::move(*read);
    if (!git::is_valid_utf8(content))
        throw WorktreeFileError(std::make_error_code(std::errc::illegal_byte_sequence),
                                "stream did not contain valid UTF-8");
    return content;
}

void WorktreeFileManager::write_file_blocking(const fs::path& worktree, const std::string& relative,
                                              const std::string& text) {
    fs::path p = sanitize_path(worktree, relative);
    std::error_code ec;
    if (p.has_parent_path()) {
        fs::create_directories(p.parent_path(), ec);
        if (ec) throw io_error(ec);
    }
    // Through a temporary file and a rename: an agent reading the file meanwhile
    // sees the old text or the new one, and a failed write leaves the old one.
    try {
        executors::files::write_atomically(p, text);
    } catch (const std::system_error& e) {
        throw io_error(std::error_code(e.code().value(), std::generic_category()));
    }
}

void WorktreeFileManager::delete_file_blocking(const fs::path& worktree, const std::string& relative) {
    fs::path p = sanitize_path(worktree, relative);
    if (::unlink(p.c_str()) != 0) throw io_error_errno();
}

std::vector<WorktreeFileEntry> WorktreeFileManager::list_files_blocking(const fs::path& worktree,
                                                                        const std::string& relative_folder) {
    fs::path dir = sanitize_path(worktree, relative_folder);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) throw io_error(ec);
    std::vector<WorktreeFileEntry> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw io_error(ec);
        const fs::path& entry = it->path();
        struct stat st {};
        if (::lstat(entry.c_str(), &st) != 0) throw io_error_errno();
        if (!S_ISREG(st.st_mode)) continue;
        WorktreeFileEntry e;
        e.name = git::lossy_utf8(entry.filename().native());
        e.relative_path = relative_folder == "." ? e.name : git::lossy_utf8(relative_folder) + "/" + e.name;
        e.size = static_cast<std::uint64_t>(st.st_size);
        e.modified_at = std::chrono::system_clock::time_point(std::chrono::duration_cast<
                                                              std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        out.push_back(std::move(e));
    }
    if (ec) throw io_error(ec);
    std::stable_sort(out.begin(), out.end(),
                     [](const WorktreeFileEntry& a, const WorktreeFileEntry& b) { return a.name < b.name; });
    return out;
}

boost::asio::awaitable<std::optional<std::string>> WorktreeFileManager::read_file(fs::path worktree,
                                                                                  std::string relative) {
    auto work = [=] { return read_file_blocking(worktree, relative); };
    co_return co_await on_blocking_pool(std::move(work));
}

boost::asio::awaitable<void> WorktreeFileManager::write_file(fs::path worktree, std::string relative,
                                                             std::string text) {
    auto work = [=] { write_file_blocking(worktree, relative, text); };
    co_await on_blocking_pool(std::move(work));
}

boost::asio::awaitable<void> WorktreeFileManager::delete_file(fs::path worktree, std::string relative) {
    auto work = [=] { delete_file_blocking(worktree, relative); };
    co_await on_blocking_pool(std::move(work));
}

boost::asio::awaitable<std::vector<WorktreeFileEntry>> WorktreeFileManager::list_files(fs::path worktree,
                                                                                       std::string relative_folder) {
    auto work = [=] { return list_files_blocking(worktree, relative_folder); };
    co_return co_await on_blocking_pool(std::move(work));
}

boost::asio::awaitable<std::vector<WorktreeFileEntry>> WorktreeFileManager::list_context_files(
    fs::path worktree, std::string context_folder) {
    co_return co_await list_files(std::move(worktree), std::move(context_folder));
}

}  // namespace orvanta::services
