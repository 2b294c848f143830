#include "services/git/worktree_stage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>

#include "services/confined_dir.hpp"
#include "services/git/libgit2.hpp"
#include "services/git/process.hpp"
#include "services/worktree_file_manager.hpp"
#include "utils/path.hpp"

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
    enum class Kind { Missing, BeyondLink, Unreadable, Entry, Folder } kind = Kind::Missing;
    std::uint32_t mode = 0;
    std::string bytes;
    struct stat st {};
    // The entry's recorded stat data matched: its id stands, nothing was read.
    bool up_to_date = false;
};

// What git compares of a tracked entry before it trusts the entry's id without
// reading the file; the index file's mtime decides whether it may trust it at all.
struct Recorded {
    const git_index_entry* entry = nullptr;
    std::int64_t index_mtime = 0;
};

// The mode git stages for a regular file or link with stat `st`.
std::uint32_t staged_mode(const struct stat& st, bool filemode, std::uint32_t tracked_mode) {
    if (S_ISLNK(st.st_mode)) return GIT_FILEMODE_LINK;
    if (filemode) return (st.st_mode & S_IXUSR) ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
    return tracked_mode == GIT_FILEMODE_BLOB_EXECUTABLE ? tracked_mode : std::uint32_t{GIT_FILEMODE_BLOB};
}

// Whether the entry's stat data is the file's, as git takes an entry for up to date.
// An entry whose file was changed in the second its index was written may hold the
// old id under the new file's stat data (git's racy case): it is read again. So is an
// entry recorded with no size for a non-empty blob, which is how git marks one racy.
bool stat_matches(const Recorded& recorded, const struct stat& st, bool filemode) {
    const git_index_entry* e = recorded.entry;
    if (!e || recorded.index_mtime <= 0) return false;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return false;
    if (e->mode != staged_mode(st, filemode, e->mode)) return false;
    if (st.st_mtim.tv_sec >= recorded.index_mtime) return false;
    if (e->file_size == 0) {
        static const git_oid empty = [] {
            git_oid id;
            git_odb_hash(&id, "", 0, GIT_OBJECT_BLOB);
            return id;
        }();
        if (!git_oid_equal(&e->id, &empty)) return false;
    }
    return e->mtime.seconds == static_cast<std::int32_t>(st.st_mtim.tv_sec) &&
           e->mtime.nanoseconds == static_cast<std::uint32_t>(st.st_mtim.tv_nsec) &&
           e->ctime.seconds == static_cast<std::int32_t>(st.st_ctim.tv_sec) &&
           e->ctime.nanoseconds == static_cast<std::uint32_t>(st.st_ctim.tv_nsec) &&
           e->file_size == static_cast<std::uint32_t>(st.st_size) && e->ino == static_cast<std::uint32_t>(st.st_ino) &&
           e->dev == static_cast<std::uint32_t>(st.st_dev) && e->uid == st.st_uid && e->gid == st.st_gid;
}

// Tries of one path whose entry turns into something else between its look and its open.
constexpr int kReadAttempts = 3;

Found read_entry(const ConfinedDir& root, const std::vector<std::string>& parts, bool filemode,
                 std::uint32_t tracked_mode, const Recorded& recorded = {}) {
    if (parts.empty()) return {};
    // Each folder on the way opened without following a link: a path beyond a link
    // is no path of the worktree, as git sees it.
    const auto parent = root.open_parent(parts, false);
    if (parent.dir.error) return {parent.dir.error == ELOOP ? Found::Kind::BeyondLink : Found::Kind::Missing};
    const int dir = parent.dir.fd.get();
    const char* name = parent.name.c_str();
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        struct stat st {};
        if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) return {};
            return {Found::Kind::Unreadable};
        }
        if (S_ISDIR(st.st_mode)) return {Found::Kind::Folder};
        // The stat data of the name itself, never of what a link leads to: a link
        // swapped in for a file has its own type, inode and times.
        if (stat_matches(recorded, st, filemode)) {
            Found found{Found::Kind::Entry, recorded.entry->mode, {}, st};
            found.up_to_date = true;
            return found;
        }
        if (S_ISLNK(st.st_mode)) {
            char buf[PATH_MAX];
            const ssize_t n = ::readlinkat(dir, name, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINVAL) continue;  // no longer a link
                return {Found::Kind::Unreadable};
            }
            return {Found::Kind::Entry, GIT_FILEMODE_LINK, std::string(buf, static_cast<std::size_t>(n)), st};
        }
        if (!S_ISREG(st.st_mode)) return {};
        const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ELOOP || errno == ENOENT) continue;  // changed meanwhile: looked at again
            return {Found::Kind::Unreadable};
        }
        const UniqueFd file(fd);
        struct stat opened {};
        if (::fstat(fd, &opened) != 0) return {Found::Kind::Unreadable};
        if (!S_ISREG(opened.st_mode)) continue;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        int error = 0;
        Found found{Found::Kind::Entry, GIT_FILEMODE_BLOB, read_all(fd, std::numeric_limits<std::uint64_t>::max(), error),
                    opened};
        if (error) return {Found::Kind::Unreadable};
        if (filemode) {
            if (opened.st_mode & S_IXUSR) found.mode = GIT_FILEMODE_BLOB_EXECUTABLE;
        } else if (tracked_mode == GIT_FILEMODE_BLOB_EXECUTABLE) {
            found.mode = tracked_mode;
        }
        return found;
    }
    return {Found::Kind::Unreadable};
}

// The commit checked out in the submodule folder at `parts`, as git stages a
// gitlink; none when the folder holds no repository, or one without a commit.
std::optional<git_oid> checked_out_commit(const ConfinedDir& root, const std::vector<std::string>& parts) {
    const auto folder = root.open(parts, O_RDONLY | O_DIRECTORY);
    if (folder.error) return std::nullopt;
    struct stat st {};
    if (::fstatat(folder.fd.get(), ".git", &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    // The folder's repository is opened through the descriptor checked above, so a
    // link put in its place meanwhile cannot lead to another repository.
    const std::string opened = "/proc/self/fd/" + std::to_string(folder.fd.get());
    git_repository* r = nullptr;
    if (git_repository_open_ext(&r, opened.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
        git_error_clear();
        return std::nullopt;
    }
    const RepoPtr sub(r);
    git_oid id;
    if (git_reference_name_to_id(&id, sub.get(), "HEAD") != 0) {
        git_error_clear();
        return std::nullopt;
    }
    return id;
}

// Hashes content as git does for a path whose attributes name an external clean
// filter: git itself runs the filter, fed the content read through the descriptor
// from a private file, never the worktree's file by its name.
class FilteredHasher {
public:
    explicit FilteredHasher(fs::path worktree) : worktree_(std::move(worktree)) {}
    FilteredHasher(const FilteredHasher&) = delete;
    FilteredHasher& operator=(const FilteredHasher&) = delete;
    ~FilteredHasher() {
        if (dir_.empty()) return;
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    git_oid hash(const std::string& path, const std::string& bytes, bool write) {
        const fs::path content = write_content(bytes);
        ProcessSpec spec;
        auto program = find_executable("git");
        if (!program) throw std::runtime_error("git executable not found");
        spec.program = *program;
        spec.args = {"--no-optional-locks", "-C", worktree_.string(), "hash-object"};
        if (write) spec.args.push_back("-w");
        spec.args.push_back("--path=" + path);
        spec.args.push_back("--");
        spec.args.push_back(content.string());
        spec.timeout = std::chrono::minutes(10);
        ProcessResult r;
        try {
            r = run_process(spec);
        } catch (const ProcessError& e) {
            throw std::runtime_error("cannot run the clean filter of " + path + ": " + e.what());
        }
        if (!r.success()) throw std::runtime_error("the clean filter of " + path + " failed");
        git_oid id;
        const std::string text = trim(r.stdout_bytes);
        if (text.size() != GIT_OID_HEXSZ || git_oid_fromstrn(&id, text.data(), text.size()) != 0) {
            git_error_clear();
            throw std::runtime_error("the clean filter of " + path + " gave no object id");
        }
        return id;
    }

private:
    fs::path write_content(const std::string& bytes) {
        if (dir_.empty()) {
            std::string templ = (utils::path::system_temp_dir() / "orvanta-filter-XXXXXX").string();
            if (::mkdtemp(templ.data()) == nullptr)
                throw std::runtime_error("cannot make a private folder: " + std::string(std::strerror(errno)));
            dir_ = templ;
        }
        const fs::path file = dir_ / "content";
        const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) throw std::runtime_error("cannot write " + file.string() + ": " + std::strerror(errno));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error("cannot write " + file.string() + ": " + std::strerror(errno));
            }
            done += static_cast<std::size_t>(n);
        }
        return file;
    }

    fs::path worktree_;
    fs::path dir_;
};

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : "/") + part;
    return out;
}

// Whether `path` is `scope` or lies beneath it; the empty scope is the whole worktree.
bool in_scope(std::string_view path, std::string_view scope) {
    if (scope.empty()) return true;
    if (!path.starts_with(scope)) return false;
    return path.size() == scope.size() || path[scope.size()] == '/';
}

// One index being staged from the worktree, written by `write`.
class Staging {
public:
    // A tracked entry as it was before any was changed.
    struct Tracked {
        std::string path;
        git_index_entry entry;
    };

    Staging(const fs::path& worktree, const fs::path& index_file) : root_(worktree), hasher_(worktree) {
        ensure_libgit2();
        git_repository* r = nullptr;
        if (int rc = git_repository_open(&r, worktree.c_str()); rc < 0) fail("cannot open the repository", rc);
        repo_.reset(r);
        git_index* i = nullptr;
        own_index_ = index_file.empty();
        if (own_index_) {
            if (int rc = git_repository_index(&i, repo_.get()); rc < 0) fail("cannot open the index", rc);
            index_.reset(i);
        }
        // The index file's mtime is taken before its entries are read: an index
        // written again meanwhile makes more of them racy, never fewer.
        const char* own_path = own_index_ ? git_index_path(i) : nullptr;
        const fs::path index_path = own_index_ ? fs::path(own_path ? own_path : "") : index_file;
        if (struct stat st {}; !index_path.empty() && ::stat(index_path.c_str(), &st) == 0)
            index_mtime_ = st.st_mtim.tv_sec;
        if (own_index_) {
            if (int rc = git_index_read(i, 1); rc < 0) fail("cannot read the index", rc);
        } else if (int rc = git_index_open(&i, index_file.c_str()); rc < 0) {
            fail("cannot open the private index", rc);
        } else {
            index_.reset(i);
        }
        git_odb* o = nullptr;
        if (int rc = git_repository_odb(&o, repo_.get()); rc < 0) fail("cannot open the object store", rc);
        odb_.reset(o);
        git_config* c = nullptr;
        if (git_repository_config_snapshot(&c, repo_.get()) == 0) {
            config_.reset(c);
            int value = 1;
            if (git_config_get_bool(&value, config_.get(), "core.filemode") == 0) filemode_ = value != 0;
        }
        git_error_clear();
        if (root_.error())
            throw std::runtime_error("cannot open the worktree: " + std::string(std::strerror(root_.error())));

        const std::size_t count = git_index_entrycount(index_.get());
        tracked_.reserve(count);
        for (std::size_t n = 0; n < count; ++n) {
            const git_index_entry* e = git_index_get_byindex(index_.get(), n);
            // Entries outside a sparse checkout are not in the worktree, and "git add"
            // leaves them as they are.
            if (!e || git_index_entry_stage(e) != 0 || (e->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE)) continue;
            tracked_.push_back({e->path, *e});
        }
        for (auto& t : tracked_) t.entry.path = t.path.c_str();
    }

    const std::vector<Tracked>& tracked() const { return tracked_; }

    // Stages what the worktree holds at a tracked entry's path; says what it found.
    Found::Kind restage(const Tracked& t) {
        std::vector<std::string> parts;
        try {
            parts = ConfinedDir::components(t.path);
        } catch (const InvalidPathComponent&) {
            return Found::Kind::Unreadable;
        }
        const Found found = read_entry(root_, parts, filemode_, t.entry.mode, {&t.entry, index_mtime_});
        if (found.kind == Found::Kind::Unreadable || found.up_to_date) return found.kind;  // left as it was
        if (t.entry.mode == GIT_FILEMODE_COMMIT && found.kind == Found::Kind::Folder) {
            // A submodule that is not checked out keeps its commit, as git keeps it.
            if (const auto head = checked_out_commit(root_, parts); head && !git_oid_equal(&*head, &t.entry.id)) {
                git_index_entry entry = t.entry;
                entry.id = *head;
                if (int rc = git_index_add(index_.get(), &entry); rc < 0) fail("cannot stage " + t.path, rc);
            }
            return found.kind;
        }
        if (found.kind != Found::Kind::Entry) {
            // Gone, beyond a link, or a folder now: git's listing brings in what the
            // folder holds.
            unstage(t.path);
            return found.kind;
        }
        stage(t.path, found, &t.entry);
        return found.kind;
    }

    // Stages one name git listed as untracked; says what it found there.
    Found::Kind add_untracked(const std::string& path) {
        if (path.empty() || path.back() == '/') return Found::Kind::Missing;  // a repository of its own
        std::vector<std::string> parts;
        try {
            parts = ConfinedDir::components(path);
        } catch (const InvalidPathComponent&) {
            return Found::Kind::Missing;
        }
        const Found found = read_entry(root_, parts, filemode_, 0);
        if (found.kind == Found::Kind::Entry) stage(path, found, nullptr);
        return found.kind;
    }

    // What lies at a path, staged or not.
    Found::Kind look(const std::string& path) const {
        return read_entry(root_, ConfinedDir::components(path), filemode_, 0).kind;
    }

    void write() {
        if (int rc = git_index_write(index_.get()); rc < 0) fail("cannot write the index", rc);
    }

private:
    // Whether the path's attributes name a filter that the configuration gives a
    // clean command (or a filter process): libgit2 runs only its own filters.
    bool has_external_filter(const std::string& path) {
        const char* value = nullptr;
        if (git_attr_get(&value, repo_.get(), GIT_ATTR_CHECK_FILE_THEN_INDEX, path.c_str(), "filter") != 0) {
            git_error_clear();
            return false;
        }
        if (git_attr_value(value) != GIT_ATTR_VALUE_STRING) return false;
        const std::string name = value;
        if (auto known = external_filters_.find(name); known != external_filters_.end()) return known->second;
        bool external = false;
        if (config_) {
            for (const char* key : {"clean", "process"}) {
                git_buf command = GIT_BUF_INIT;
                const std::string entry = "filter." + name + "." + key;
                if (git_config_get_string_buf(&command, config_.get(), entry.c_str()) == 0 && command.size > 0)
                    external = true;
                git_buf_dispose(&command);
                git_error_clear();
            }
        }
        external_filters_.emplace(name, external);
        return external;
    }

    // Writes `found` at `path` unless the index holds it already.
    void stage(const std::string& path, const Found& found, const git_index_entry* tracked) {
        const char* data = found.bytes.data();
        std::size_t size = found.bytes.size();
        auto unchanged = [&](const git_oid& id) {
            return tracked && tracked->mode == found.mode && git_oid_equal(&tracked->id, &id);
        };
        git_oid id;
        if (found.mode != GIT_FILEMODE_LINK && has_external_filter(path)) {
            id = hasher_.hash(path, found.bytes, false);
            if (unchanged(id)) return keep_stat(*tracked, found);
            id = hasher_.hash(path, found.bytes, true);
        } else {
            git_buf filtered = GIT_BUF_INIT;
            if (found.mode != GIT_FILEMODE_LINK) {
                git_filter_list* f = nullptr;
                if (git_filter_list_load(&f, repo_.get(), nullptr, path.c_str(), GIT_FILTER_TO_ODB,
                                         GIT_FILTER_DEFAULT) == 0 &&
                    f) {
                    const FilterListPtr filters(f);
                    if (git_filter_list_apply_to_buffer(&filtered, filters.get(), data, size) == 0) {
                        data = filtered.ptr;
                        size = filtered.size;
                    }
                }
                git_error_clear();
            }
            int rc = git_odb_hash(&id, data, size, GIT_OBJECT_BLOB);
            if (rc == 0 && unchanged(id)) {
                git_buf_dispose(&filtered);
                return keep_stat(*tracked, found);
            }
            if (rc == 0) rc = git_odb_write(&id, odb_.get(), data, size, GIT_OBJECT_BLOB);
            git_buf_dispose(&filtered);
            if (rc < 0) fail("cannot store " + path, rc);
        }
        git_index_entry entry {};
        with_stat(entry, found.st);
        entry.mode = found.mode;
        entry.id = id;
        entry.path = path.c_str();
        make_room(path);
        if (int added = git_index_add(index_.get(), &entry); added < 0) fail("cannot stage " + path, added);
    }

    // A file staged where the index holds a folder's entries, or beneath a name the
    // index holds as a file, takes their place, as "git add" replaces them: a tree
    // cannot hold both (a folder and a link trading places makes such pairs).
    void make_room(const std::string& path) {
        if (git_index_remove_directory(index_.get(), path.c_str(), 0) < 0) git_error_clear();
        for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            unstage(path.substr(0, slash));
        }
    }

    // Takes `path` out of the index when the index holds it (a name staged in its
    // place may have taken it out already).
    void unstage(const std::string& path) {
        if (git_index_get_bypath(index_.get(), path.c_str(), 0) == nullptr) {
            git_error_clear();
            return;
        }
        if (int rc = git_index_remove(index_.get(), path.c_str(), 0); rc < 0) fail("cannot unstage " + path, rc);
    }

    // The file's own stat data, as git records it, so that git's next look at the
    // worktree finds the entry up to date: git takes an entry whose recorded size
    // differs from the file's for changed without reading it (a file whose clean
    // filter changes its size, for one).
    static void with_stat(git_index_entry& entry, const struct stat& st) {
        entry.ctime.seconds = static_cast<std::int32_t>(st.st_ctim.tv_sec);
        entry.ctime.nanoseconds = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
        entry.mtime.seconds = static_cast<std::int32_t>(st.st_mtim.tv_sec);
        entry.mtime.nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
        entry.dev = static_cast<std::uint32_t>(st.st_dev);
        entry.ino = static_cast<std::uint32_t>(st.st_ino);
        entry.uid = st.st_uid;
        entry.gid = st.st_gid;
        entry.file_size = static_cast<std::uint32_t>(st.st_size);
    }

    // An unchanged entry of the worktree's own index takes the file's stat data, as
    // "git add" refreshes it; a private index is read for its ids alone.
    void keep_stat(const git_index_entry& tracked, const Found& found) {
        if (!own_index_) return;
        git_index_entry entry = tracked;
        with_stat(entry, found.st);
        if (entry.file_size == tracked.file_size && entry.mtime.seconds == tracked.mtime.seconds &&
            entry.mtime.nanoseconds == tracked.mtime.nanoseconds && entry.ctime.seconds == tracked.ctime.seconds &&
            entry.ctime.nanoseconds == tracked.ctime.nanoseconds && entry.ino == tracked.ino)
            return;
        if (int rc = git_index_add(index_.get(), &entry); rc < 0) fail(std::string("cannot stage ") + tracked.path, rc);
    }

    RepoPtr repo_;
    IndexPtr index_;
    OdbPtr odb_;
    ConfigPtr config_;
    bool filemode_ = true;
    bool own_index_ = false;
    std::int64_t index_mtime_ = 0;
    const ConfinedDir root_;
    FilteredHasher hasher_;
    std::vector<Tracked> tracked_;
    std::map<std::string, bool> external_filters_;
};

}  // namespace

void stage_worktree(const fs::path& worktree, const fs::path& index_file, const std::vector<std::string>& untracked) {
    Staging staging(worktree, index_file);
    for (const auto& t : staging.tracked()) staging.restage(t);
    for (const auto& path : untracked) staging.add_untracked(path);
    staging.write();
}

void stage_named_paths(const fs::path& worktree, const std::vector<std::string>& paths,
                       const std::vector<std::string>& untracked) {
    std::vector<std::string> scopes;
    scopes.reserve(paths.size());
    for (const auto& path : paths) {
        std::vector<std::string> parts;
        try {
            parts = ConfinedDir::components(path);
        } catch (const InvalidPathComponent& e) {
            throw WorktreePathRefused(e.what());
        }
        if (ConfinedDir::reaches_git_dir(parts)) throw WorktreeGitDirRefused(path);
        scopes.push_back(joined(parts));
    }
    auto beyond_link = [&](std::size_t n) {
        return WorktreePathRefused("The path lies beyond a symbolic link: " + paths[n]);
    };
    Staging staging(worktree, {});
    std::vector<bool> matched(scopes.size(), false);
    auto scopes_of = [&](std::string_view path) {
        std::vector<std::size_t> out;
        for (std::size_t n = 0; n < scopes.size(); ++n)
            if (in_scope(path, scopes[n])) out.push_back(n);
        return out;
    };
    for (const auto& t : staging.tracked()) {
        const auto within = scopes_of(t.path);
        if (within.empty()) continue;
        // As git refuses a path beyond a link instead of taking its files for deleted.
        if (staging.restage(t) == Found::Kind::BeyondLink) throw beyond_link(within.front());
        for (auto n : within) matched[n] = true;
    }
    for (const auto& path : untracked) {
        const auto within = scopes_of(path);
        if (within.empty()) continue;
        const auto kind = staging.add_untracked(path);
        if (kind == Found::Kind::BeyondLink) throw beyond_link(within.front());
        if (kind != Found::Kind::Entry) continue;
        for (auto n : within) matched[n] = true;
    }
    for (std::size_t n = 0; n < scopes.size(); ++n) {
        if (matched[n]) continue;
        if (staging.look(scopes[n]) == Found::Kind::BeyondLink) throw beyond_link(n);
        throw WorktreePathRefused("No file git could stage lies at the path: " + paths[n]);
    }
    staging.write();
}

}  // namespace orvanta::services::git
