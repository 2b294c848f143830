#include "services/git/worktree_stage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

#include "services/confined_dir.hpp"
#include "services/git/libgit2.hpp"

namespace orvanta::services::git {

namespace fs = std::filesystem;

namespace {

using OdbPtr = Handle<git_odb, git_odb_free>;
using FilterListPtr = Handle<git_filter_list, git_filter_list_free>;

[[noreturn]] void fail(const std::string& what, int code) {
    throw std::runtime_error(what + ": " + Libgit2Error::last(code).message);
}

// What the worktree holds at one path, as git would stage it.
struct Found {
    enum class Kind { Missing, Unreadable, Entry } kind = Kind::Missing;
    std::uint32_t mode = 0;
    std::string bytes;
};

// Tries of one path whose entry turns into something else between its look and its open.
constexpr int kReadAttempts = 3;

Found read_entry(const ConfinedDir& root, const std::string& path, bool filemode, std::uint32_t tracked_mode) {
    std::vector<std::string> parts;
    try {
        parts = ConfinedDir::components(path);
    } catch (const InvalidPathComponent&) {
        return {};
    }
    if (parts.empty()) return {};
    // Each folder on the way opened without following a link: a path beyond a link
    // is no path of the worktree, as git sees it.
    const auto parent = root.open_parent(parts, false);
    if (parent.dir.error) return {};
    const int dir = parent.dir.fd.get();
    const char* name = parent.name.c_str();
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        struct stat st {};
        if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) return {};
            return {Found::Kind::Unreadable, 0, {}};
        }
        if (S_ISLNK(st.st_mode)) {
            char buf[PATH_MAX];
            const ssize_t n = ::readlinkat(dir, name, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINVAL) continue;  // no longer a link
                return {Found::Kind::Unreadable, 0, {}};
            }
            return {Found::Kind::Entry, GIT_FILEMODE_LINK, std::string(buf, static_cast<std::size_t>(n))};
        }
        if (!S_ISREG(st.st_mode)) return {};
        const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ELOOP || errno == ENOENT) continue;  // changed meanwhile: looked at again
            return {Found::Kind::Unreadable, 0, {}};
        }
        const UniqueFd file(fd);
        struct stat opened {};
        if (::fstat(fd, &opened) != 0) return {Found::Kind::Unreadable, 0, {}};
        if (!S_ISREG(opened.st_mode)) continue;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        int error = 0;
        Found found{Found::Kind::Entry, GIT_FILEMODE_BLOB, read_all(fd, std::numeric_limits<std::uint64_t>::max(), error)};
        if (error) return {Found::Kind::Unreadable, 0, {}};
        if (filemode) {
            if (opened.st_mode & S_IXUSR) found.mode = GIT_FILEMODE_BLOB_EXECUTABLE;
        } else if (tracked_mode == GIT_FILEMODE_BLOB_EXECUTABLE) {
            found.mode = tracked_mode;
        }
        return found;
    }
    return {Found::Kind::Unreadable, 0, {}};
}

}  // namespace

void stage_worktree(const fs::path& worktree, const fs::path& index_file, const std::vector<std::string>& untracked) {
    ensure_libgit2();
    git_repository* r = nullptr;
    if (int rc = git_repository_open(&r, worktree.c_str()); rc < 0) fail("cannot open the repository", rc);
    const RepoPtr repo(r);
    git_index* i = nullptr;
    if (int rc = git_index_open(&i, index_file.c_str()); rc < 0) fail("cannot open the private index", rc);
    const IndexPtr index(i);
    git_odb* o = nullptr;
    if (int rc = git_repository_odb(&o, repo.get()); rc < 0) fail("cannot open the object store", rc);
    const OdbPtr odb(o);
    bool filemode = true;
    {
        git_config* c = nullptr;
        if (git_repository_config_snapshot(&c, repo.get()) == 0) {
            const ConfigPtr config(c);
            int value = 1;
            if (git_config_get_bool(&value, config.get(), "core.filemode") == 0) filemode = value != 0;
        }
        git_error_clear();
    }

    const ConfinedDir root(worktree);
    if (root.error()) throw std::runtime_error("cannot open the worktree: " + std::string(std::strerror(root.error())));

    // Writes `found` at `path` unless the index holds it already.
    auto stage = [&](const std::string& path, const Found& found, const git_index_entry* tracked) {
        const char* data = found.bytes.data();
        std::size_t size = found.bytes.size();
        git_buf filtered = GIT_BUF_INIT;
        if (found.mode != GIT_FILEMODE_LINK) {
            git_filter_list* f = nullptr;
            if (git_filter_list_load(&f, repo.get(), nullptr, path.c_str(), GIT_FILTER_TO_ODB, GIT_FILTER_DEFAULT) ==
                    0 &&
                f) {
                const FilterListPtr filters(f);
                if (git_filter_list_apply_to_buffer(&filtered, filters.get(), data, size) == 0) {
                    data = filtered.ptr;
                    size = filtered.size;
                }
            }
            git_error_clear();
        }
        git_oid id;
        int rc = git_odb_hash(&id, data, size, GIT_OBJECT_BLOB);
        if (rc == 0 && tracked && tracked->mode == found.mode && git_oid_equal(&tracked->id, &id)) {
            git_buf_dispose(&filtered);
            return;
        }
        if (rc == 0) rc = git_odb_write(&id, odb.get(), data, size, GIT_OBJECT_BLOB);
        git_buf_dispose(&filtered);
        if (rc < 0) fail("cannot store " + path, rc);
        git_index_entry entry {};
        entry.mode = found.mode;
        entry.id = id;
        entry.path = path.c_str();
        if (int added = git_index_add(index.get(), &entry); added < 0) fail("cannot stage " + path, added);
    };

    // The tracked entries first, as they are before any is changed.
    struct Tracked {
        std::string path;
        git_index_entry entry;
    };
    std::vector<Tracked> tracked;
    const std::size_t count = git_index_entrycount(index.get());
    tracked.reserve(count);
    for (std::size_t n = 0; n < count; ++n) {
        const git_index_entry* e = git_index_get_byindex(index.get(), n);
        if (!e || git_index_entry_stage(e) != 0 || e->mode == GIT_FILEMODE_COMMIT) continue;
        tracked.push_back({e->path, *e});
    }
    for (auto& t : tracked) {
        t.entry.path = t.path.c_str();
        const Found found = read_entry(root, t.path, filemode, t.entry.mode);
        if (found.kind == Found::Kind::Unreadable) continue;  // left as it was
        if (found.kind == Found::Kind::Missing) {
            if (int rc = git_index_remove(index.get(), t.path.c_str(), 0); rc < 0) fail("cannot unstage " + t.path, rc);
            continue;
        }
        stage(t.path, found, &t.entry);
    }
    for (const auto& path : untracked) {
        if (path.empty() || path.back() == '/') continue;  // a repository of its own
        const Found found = read_entry(root, path, filemode, 0);
        if (found.kind != Found::Kind::Entry) continue;
        stage(path, found, nullptr);
    }
    if (int rc = git_index_write(index.get()); rc < 0) fail("cannot write the private index", rc);
}

}  // namespace orvanta::services::git
