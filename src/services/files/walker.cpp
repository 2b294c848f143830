/*
 * Walks a folder tree depth-first through open descriptors and uses ignore rules to choose which
 * entries the visitor sees. walk_tree fixes the absolute root, then run opens it, loads the rules
 * from the folders above and starts the recursion. Rules sit in one stack of levels, outermost
 * first, searched from the back so that the innermost decision wins; git rules are also tied to
 * the current repository. walk_dir pushes what a folder adds before it judges the entries and
 * restores the stacks when it leaves, so siblings start from the same rules.
 */
#include "services/files/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <git2.h>

#include "services/files/ignore_rules.hpp"
#include "services/git/libgit2.hpp"
#include "utils/env.hpp"
#include "utils/file_read.hpp"
#include "utils/unique_fd.hpp"

namespace orvanta::services::files {
namespace {

namespace fs = std::filesystem;

// Both readers apply this limit of 16777216 bytes; an ignore file above it counts as having no
// rules.
constexpr std::uint64_t kMaxIgnoreFileBytes = 16u * 1024 * 1024;

// An ignore file inside the walked tree, read relative to its open folder
// without following a link; anything but a regular file reads as empty.
std::string read_in_tree(int dir_fd, const char* name) {
    // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer; the fstat
    // below then turns it away. With O_NOFOLLOW a link fails to open and so reads as empty.
    utils::UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return {};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    if (static_cast<std::uint64_t>(st.st_size) > kMaxIgnoreFileBytes) return {};
    std::string out;
    char buf[8192];
    for (;;) {
        const auto n = ::read(fd.get(), buf, sizeof buf);
        // A read broken off by a signal is tried again; another error ends the loop and keeps what
        // was read so far.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// An ignore file outside the tree (parents, the repository, the user's file).
std::string read_outside(const fs::path& path) {
    try {
        utils::files::ReadOptions options;
        options.max_bytes = kMaxIgnoreFileBytes;
        return utils::files::read_regular_file_if_exists(path, options).value_or(std::string());
    } catch (const std::exception&) {
        return {};  // unreadable ignore files are skipped, as git skips them
    }
}

// Uses lstat because ".git" may be a folder or, in a linked worktree, a plain file; either one
// marks a repository.
bool exists_no_follow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Follows git's own order for the default file. A variable set to nothing counts as unset, and the
// empty path returned without both tells repository_excludes to read no global file.
fs::path default_global_excludes() {
    if (auto xdg = utils::env::get("XDG_CONFIG_HOME"); xdg && !xdg->empty()) return fs::path(*xdg) / "git" / "ignore";
    if (auto home = utils::env::get("HOME"); home && !home->empty()) {
        return fs::path(*home) / ".config" / "git" / "ignore";
    }
    return {};
}

// The repository's exclude file and the user's global excludes file.
std::pair<IgnoreFile, IgnoreFile> repository_excludes(const fs::path& repo_root) {
    git::ensure_libgit2();
    // These two paths are the fallback for a repository libgit2 cannot open; the block below
    // replaces them where it finds better ones.
    fs::path exclude_path = repo_root / ".git" / "info" / "exclude";
    fs::path global_path = default_global_excludes();
    git_repository* raw = nullptr;
    // NO_SEARCH keeps libgit2 from climbing to a repository further up, whose excludes would be
    // the wrong ones for this folder.
    if (git_repository_open_ext(&raw, repo_root.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) == 0) {
        git::RepoPtr repo(raw);
        // The common directory is the main repository's even when repo_root is a linked worktree,
        // which has no exclude file of its own.
        if (const char* common = git_repository_commondir(repo.get())) exclude_path = fs::path(common) / "info" / "exclude";
        git_config* config = nullptr;
        if (git_repository_config_snapshot(&config, repo.get()) == 0) {
            git_buf buf = GIT_BUF_INIT;
            // git_config_get_path also expands a leading "~/", which a plain string lookup would
            // leave in place.
            if (git_config_get_path(&buf, config, "core.excludesfile") == 0) global_path = fs::path(buf.ptr);
            git_buf_dispose(&buf);
            git_config_free(config);
        }
    }
    IgnoreFile global;
    if (!global_path.empty()) global = IgnoreFile::parse(read_outside(global_path));
    return {IgnoreFile::parse(read_outside(exclude_path)), std::move(global)};
}

// One ignore file and how to express a walked path relative to its folder. Levels inside the tree
// cut base_len characters off the front; levels above the root put `above` in front instead, with
// base_len 0.
struct Level {
    IgnoreFile file;
    std::size_t base_len = 0;  ///< length of the folder's relative path with its "/" (0: the root)
    std::string above;         ///< for folders above the root: their path down to the root, with "/"
    bool git = false;
    int repo = -1;             ///< the repository whose rules a ".gitignore" belongs to
};

// The rules of a repository that rank below its ".gitignore" files. Levels refer to it by its
// index in repos_, so entries must keep their position while such levels exist.
struct Repo {
    IgnoreFile exclude;
    IgnoreFile global;
    std::size_t base_len = 0;
    std::string above;
};

// Holds the options and the visitor by reference, so both must outlive the walk; walk_tree ensures
// this by keeping the object local.
class Walk {
public:
    Walk(const WalkOptions& options, const WalkVisitor& visit) : options_(options), visit_(visit) {}

    void run(const fs::path& root) {
        // The root is opened without O_NOFOLLOW, so it may be a link itself; folders below it are
        // opened with that flag.
        utils::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), root.string());
        // Must come before walk_dir, which skips the root's own ".git" and counts on current_repo_
        // being set here.
        prepare_parents(root);
        std::string relative;
        walk_dir(fd.get(), relative, 0, false, true);
    }

private:
    // Rules from the folders above the root: ".ignore" files of every parent, and
    // when the root lies inside a repository, that repository's git rules.
    void prepare_parents(const fs::path& root) {
        std::error_code ec;
        fs::path abs = fs::absolute(root, ec).lexically_normal();
        if (ec) return;
        // A path ending in "/" has an empty last component; dropping it makes parent_path below
        // give the real parent and not the folder itself.
        if (!abs.has_filename()) abs = abs.parent_path();
        std::vector<fs::path> parents;
        for (fs::path p = abs.parent_path(); !p.empty(); p = p.parent_path()) {
            parents.push_back(p);
            // The parent of "/" is "/" again, so without this break the loop would not end.
            if (p == p.root_path()) break;
        }
        // The repository: the root itself or the nearest parent holding ".git".
        std::optional<std::size_t> repo_index;  // index into parents; none with the root itself
        bool root_is_repo = exists_no_follow(abs / ".git");
        if (!root_is_repo) {
            for (std::size_t i = 0; i < parents.size(); ++i) {
                if (exists_no_follow(parents[i] / ".git")) {
                    repo_index = i;
                    break;
                }
            }
        }
        if (options_.git_rules && (root_is_repo || repo_index)) {
            Repo repo;
            const fs::path repo_root = root_is_repo ? abs : parents[*repo_index];
            // With the repository at /w/repo and the root at /w/repo/src/app this is "src/app/",
            // so the entry "x.cpp" is matched as "src/app/x.cpp".
            if (!root_is_repo) repo.above = abs.lexically_relative(repo_root).generic_string() + "/";
            auto [exclude, global] = repository_excludes(repo_root);
            repo.exclude = std::move(exclude);
            repo.global = std::move(global);
            repos_.push_back(std::move(repo));
            current_repo_ = 0;
        }
        // Outermost first, so that deeper files come later and win.
        for (std::size_t k = parents.size(); k-- > 0;) {
            const fs::path& p = parents[k];
            const std::string above = abs.lexically_relative(p).generic_string() + "/";
            if (options_.dot_ignore_rules) {
                auto file = IgnoreFile::parse(read_outside(p / ".ignore"));
                if (!file.empty()) levels_.push_back(Level{std::move(file), 0, above, false, -1});
            }
            // parents runs from the nearest outwards, so k <= repo_index picks the folders from
            // the repository's root down to the walk root's parent. For /w/repo/a/b the list is
            // /w/repo/a, /w/repo, /w, /; the index is 1, and ".gitignore" is read in the first
            // two.
            if (current_repo_ >= 0 && repo_index && k <= *repo_index) {
                auto file = IgnoreFile::parse(read_outside(p / ".gitignore"));
                if (!file.empty()) levels_.push_back(Level{std::move(file), 0, above, true, current_repo_});
            }
        }
    }

    // The result points into `relative` or into `scratch`, so it holds until either changes. With
    // base_len 4 for "src/", "src/a/b.cpp" becomes "a/b.cpp".
    static std::string_view path_for(const std::string& relative, std::size_t base_len, const std::string& above,
                                     std::string& scratch) {
        if (above.empty()) return std::string_view(relative).substr(base_len);
        scratch.assign(above);
        scratch.append(relative);
        return scratch;
    }

    bool dot_ignored(const std::string& relative, std::string_view name, bool is_dir) {
        for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
            if (it->git) continue;
            auto decided = it->file.match(path_for(relative, it->base_len, it->above, scratch_), name, is_dir);
            // A decision of "not ignored" ends the search as well, which lets an inner file
            // overrule an outer one.
            if (decided) return *decided;
        }
        return false;
    }

    bool git_ignored(const std::string& relative, std::string_view name, bool is_dir) {
        if (current_repo_ < 0) return false;
        for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
            // Rules of an enclosing repository stay on the stack but do not reach into a nested
            // one.
            if (!it->git || it->repo != current_repo_) continue;
            auto decided = it->file.match(path_for(relative, it->base_len, it->above, scratch_), name, is_dir);
            if (decided) return *decided;
        }
        // With no decision from a ".gitignore", the exclude file is asked before the user's global
        // file, the order of precedence git uses.
        const Repo& repo = repos_[static_cast<std::size_t>(current_repo_)];
        const auto in_repo = path_for(relative, repo.base_len, repo.above, scratch_);
        if (auto decided = repo.exclude.match(in_repo, name, is_dir)) return *decided;
        if (auto decided = repo.global.match(in_repo, name, is_dir)) return *decided;
        return false;
    }

    // An owned copy of a directory entry, needed because the dirent from readdir may be
    // overwritten by the next call.
    struct Listed {
        std::string name;
        unsigned char type;
    };

    // `relative` is the folder's path with a trailing "/" (empty for the root).
    void walk_dir(int fd, std::string& relative, std::size_t depth, bool parent_ignored, bool is_root) {
        std::vector<Listed> listed;
        {
            // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a
            // duplicate and fd stays usable for the openat calls below.
            utils::UniqueFd dup_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
            if (!dup_fd) return;
            DIR* dir = ::fdopendir(dup_fd.get());
            if (dir == nullptr) return;
            // The listing owns the descriptor from here on and closes it with itself.
            dup_fd.release();
            while (dirent* e = ::readdir(dir)) {
                const std::string_view n = e->d_name;
                if (n == "." || n == "..") continue;
                listed.push_back({std::string(n), e->d_type});
            }
            ::closedir(dir);
        }
        const std::size_t saved_levels = levels_.size();
        const int saved_repo = current_repo_;
        const std::size_t saved_repos = repos_.size();
        bool has_git = false, has_gitignore = false, has_ignore = false;
        for (const auto& l : listed) {
            if (l.name == ".git") has_git = true;
            else if (l.name == ".gitignore") has_gitignore = true;
            else if (l.name == ".ignore") has_ignore = true;
        }
        // Below an ignored folder no further git rules are loaded: the entries inherit the flag,
        // and git lets no inner rule bring them back.
        if (options_.git_rules && !parent_ignored) {
            if (has_git && !is_root) {
                // A repository inside the tree follows its own rules.
                Repo repo;
                repo.base_len = relative.size();
                // libgit2 opens repositories by path, not by descriptor, which is why the absolute
                // root is kept.
                auto [exclude, global] = repository_excludes(fs::path(root_abs_) / relative);
                repo.exclude = std::move(exclude);
                repo.global = std::move(global);
                repos_.push_back(std::move(repo));
                current_repo_ = static_cast<int>(repos_.size() - 1);
            }
            if (has_gitignore && current_repo_ >= 0) {
                auto file = IgnoreFile::parse(read_in_tree(fd, ".gitignore"));
                if (!file.empty()) levels_.push_back(Level{std::move(file), relative.size(), {}, true, current_repo_});
            }
        }
        if (options_.dot_ignore_rules && has_ignore && !parent_ignored) {
            auto file = IgnoreFile::parse(read_in_tree(fd, ".ignore"));
            if (!file.empty()) levels_.push_back(Level{std::move(file), relative.size(), {}, false, -1});
        }

        const std::size_t base = relative.size();
        for (auto& l : listed) {
            if (l.name == ".git") continue;
            if (!options_.hidden && l.name[0] == '.') continue;
            EntryKind kind = EntryKind::Other;
            unsigned char type = l.type;
            // Some file systems do not report a type in the listing. The lookup does not follow
            // links, so a link stays a Link; an entry that has vanished is skipped.
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(fd, l.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                if (S_ISREG(st.st_mode)) type = DT_REG;
                else if (S_ISDIR(st.st_mode)) type = DT_DIR;
                else if (S_ISLNK(st.st_mode)) type = DT_LNK;
            }
            if (type == DT_REG) kind = EntryKind::File;
            else if (type == DT_DIR) kind = EntryKind::Dir;
            else if (type == DT_LNK) kind = EntryKind::Link;
            const bool is_dir = kind == EntryKind::Dir;
            // Cuts off the previous entry's name, and the "/" added if that entry was entered.
            relative.resize(base);
            relative.append(l.name);
            // Entries dropped by ".ignore" rules stay hidden even with yield_ignored, which
            // concerns git rules alone.
            if (options_.dot_ignore_rules && dot_ignored(relative, l.name, is_dir)) continue;
            bool ignored = parent_ignored;
            if (!ignored && options_.git_rules) ignored = git_ignored(relative, l.name, is_dir);
            if (ignored && !options_.yield_ignored) continue;
            WalkEntry entry;
            entry.relative = relative;
            // Both views point into `relative`, which the next entry rewrites, so a visitor that
            // keeps them must copy.
            entry.name = std::string_view(relative).substr(base);
            entry.kind = kind;
            entry.git_ignored = ignored;
            entry.depth = depth + 1;
            entry.dir_fd = fd;
            const WalkStep step = visit_(entry);
            if (!is_dir || step != WalkStep::Descend) continue;
            // With max_depth 1 the root's entries are visited at depth 1, and since 0 + 1 >= 1 no
            // folder is entered.
            if (options_.max_depth && depth + 1 >= *options_.max_depth) continue;
            // If the folder was swapped for a link since the listing, O_NOFOLLOW makes this fail
            // and the entry is passed over.
            utils::UniqueFd child(::openat(fd, l.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (child.get() < 0) continue;
            relative.push_back('/');
            walk_dir(child.get(), relative, depth + 1, ignored, false);
        }
        relative.resize(base);
        // Dropping levels and repositories together keeps the repository index in the remaining
        // levels valid.
        levels_.resize(saved_levels);
        repos_.resize(saved_repos);
        current_repo_ = saved_repo;
    }

public:
    std::string root_abs_;

private:
    const WalkOptions& options_;
    const WalkVisitor& visit_;
    std::vector<Level> levels_;
    std::vector<Repo> repos_;
    int current_repo_ = -1;
    std::string scratch_;
};

}  // namespace

void walk_tree(const fs::path& root, const WalkOptions& options, const WalkVisitor& visit) {
    Walk walk(options, visit);
    std::error_code ec;
    walk.root_abs_ = fs::absolute(root, ec).lexically_normal().string();
    // The closing "/" lets walk_dir append a relative path directly to get a nested repository's
    // folder.
    if (!walk.root_abs_.empty() && walk.root_abs_.back() != '/') walk.root_abs_.push_back('/');
    walk.run(root);
}

bool is_regular_file_at(const WalkEntry& entry) {
    if (entry.kind == EntryKind::File) return true;
    if (entry.kind != EntryKind::Link) return false;
    struct stat st {};
    // Calls for a terminated string, which a view does not promise. The lookup uses dir_fd, so
    // this function must be called during the visit, while that folder is open.
    const std::string name(entry.name);
    return ::fstatat(entry.dir_fd, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
}

}  // namespace orvanta::services::files
