/*
 * Creates, verifies, recreates and removes git worktrees, and deletes a folder only after checks
 * on what stands there and whose it is. The awaitable forms run the blocking forms on a worker
 * pool; those take a mutex keyed by the worktree's path text and hand over to internal steps that
 * expect it to be held. Creation makes the branch if asked, returns early when the worktree is
 * already in place, and otherwise clears the path and runs git's worktree add, with one retry
 * after stale metadata is removed. Removal goes through the same clean-up, except that a folder
 * which lost its ".git" file must be proven ours in another way. Failures travel as WorktreeError,
 * whose refusal flag separates "left alone on purpose" from "tried and failed".
 */
#include "services/worktree_manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <fmt/format.h>

#include "services/git/internal.hpp"
#include "services/git/process.hpp"
#include "utils/blocking.hpp"
#include "utils/file_read.hpp"
#include "utils/log.hpp"
#include "utils/path.hpp"
#include "utils/text.hpp"

namespace orvanta::services {

namespace fs = std::filesystem;
using git::lossy_utf8;

namespace {

std::shared_ptr<spdlog::logger> log() {
    static auto l = utils::logger("services::worktree_manager");
    return l;
}

std::string path_text(const fs::path& p) { return lossy_utf8(p.native()); }

// Follows links, so a dangling link counts as absent, and so does a path that cannot be examined.
// Code that must notice the link itself uses symlink_status instead.
bool can_inspect(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// The worktree's name: its last component, which must be UTF-8.
std::optional<std::string> worktree_name(const fs::path& p) {
    fs::path name = p.filename();
    // A path with a trailing slash has an empty last component: "/a/b/" gives no name here, while
    // "/a/b" gives "b". Callers turn the empty result into an invalid path error.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    if (!git::is_valid_utf8(name.native())) return std::nullopt;
    return name.string();
}

// Same folder, also when one of the two does not exist (then compared lexically).
bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    // Compares the identity of the two folders on disk, so links and different spellings match. It
    // yields false when either is missing, which leaves the decision to the path comparison below.
    if (fs::equivalent(a, b, ec)) return true;
    // Resolves links in the part that exists and only normalizes the rest, so a worktree that is
    // already deleted still matches its recorded path. If even that fails, the comparison is
    // purely textual.
    auto na = fs::weakly_canonical(fs::absolute(a), ec);
    if (ec) na = fs::absolute(a).lexically_normal();
    auto nb = fs::weakly_canonical(fs::absolute(b), ec);
    if (ec) nb = fs::absolute(b).lexically_normal();
    // Drops trailing slashes, since "/a/b/" and "/a/b" differ as path values. The root is exempt
    // because its parent is itself and the loop would not end.
    auto strip = [](fs::path p) {
        while (!p.empty() && p.filename().empty() && p != p.root_path()) p = p.parent_path();
        return p;
    };
    return strip(na) == strip(nb);
}

// For a linked worktree this is the git folder of the main repository, where the "worktrees"
// records live, not the worktree's own administrative folder. When the repository cannot be
// opened, the usual ".git" below it is assumed.
fs::path common_dir_of(const fs::path& repo_path) {
    git::ensure_libgit2();
    git_repository* r = nullptr;
    if (git_repository_open(&r, repo_path.c_str()) == 0) {
        git::RepoPtr repo(r);
        return fs::path(git_repository_commondir(repo.get()));
    }
    git_error_clear();
    return repo_path / ".git";
}

// Whole components compared, both sides resolved as far as they exist: "/a/bc" is
// not inside "/a/b". A folder is inside itself.
bool is_inside(const fs::path& inner, const fs::path& outer) {
    std::error_code ec;
    fs::path i = fs::weakly_canonical(fs::absolute(inner), ec);
    if (ec) i = fs::absolute(inner).lexically_normal();
    fs::path o = fs::weakly_canonical(fs::absolute(outer), ec);
    if (ec) o = fs::absolute(outer).lexically_normal();
    return utils::path::lies_within(i, o);
}

// The administrative folder that the worktree folder's ".git" file names, resolved;
// nothing when the folder holds no such file.
std::optional<fs::path> recorded_admin_dir(const fs::path& folder) {
    const fs::path dot_git = folder / ".git";
    std::optional<std::string> text;
    try {
        // Only a regular file marks a linked worktree. A main checkout has a ".git" folder
        // instead, which cannot be read this way and so yields nothing.
        text = utils::files::read_regular_file(dot_git, {.follow_links = false, .max_bytes = 4096});
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    const std::string first = text->substr(0, text->find('\n'));
    if (!first.starts_with("gitdir:")) return std::nullopt;
    // Skips the seven characters of "gitdir:" and the blanks around the path: "gitdir:
    // /r/.git/worktrees/x" becomes "/r/.git/worktrees/x".
    fs::path admin = git::trim(first.substr(7));
    if (admin.empty()) return std::nullopt;
    // A relative entry counts from the folder holding the ".git" file, not from the process's
    // current folder.
    if (admin.is_relative()) admin = folder / admin;
    std::error_code ec;
    // Callers compare the result with == against paths resolved in the same way, so it must not
    // keep links or ".." in it.
    fs::path resolved = fs::weakly_canonical(admin, ec);
    if (ec) return std::nullopt;
    return resolved;
}

// The administrative entry in `admin_root` (a repository's "worktrees" folder) whose
// "gitdir" file names `worktree_path`'s ".git": git's own record of that worktree.
std::optional<fs::path> admin_entry_naming(const fs::path& admin_root, const fs::path& worktree_path) {
    std::error_code ec;
    if (!fs::is_directory(admin_root, ec)) return std::nullopt;
    // An error while listing ends the loop and reads as "no record found"; it is not reported to
    // the caller.
    for (fs::directory_iterator it(admin_root, ec), end; !ec && it != end; it.increment(ec)) {
        std::optional<std::string> text;
        try {
            text = utils::files::read_regular_file(it->path() / "gitdir", {.follow_links = false, .max_bytes = 4096});
        } catch (const std::system_error&) {
            // One unreadable or half-removed entry must not hide the others, so the search goes
            // on.
            continue;
        }
        const std::string recorded = text->substr(0, text->find('\n'));
        if (recorded.empty()) continue;
        fs::path gitfile = git::trim(recorded);
        if (!gitfile.is_absolute()) gitfile = it->path() / gitfile;
        // The file names the worktree's ".git", so its parent is the worktree: "/w/x/.git" is
        // compared as "/w/x". The entry's own name is not used, because git may have suffixed it.
        if (same_folder(gitfile.parent_path(), worktree_path)) return it->path();
    }
    return std::nullopt;
}

// Inside the server's own worktree folder, resolved (so not through a link out of
// it), and not that folder itself.
bool inside_base_dir(const fs::path& folder) {
    fs::path base;
    try {
        base = WorktreeManager::get_worktree_base_dir();
    } catch (const WorktreeError&) {
        return false;
    }
    std::error_code ec;
    // Needs the folder to exist and resolves each link in it, so a link placed in the base folder
    // but leading elsewhere is judged by its target. A missing folder is answered with false.
    const fs::path resolved = fs::canonical(folder, ec);
    if (ec) return false;
    const fs::path own = fs::canonical(base, ec);
    if (ec) return false;
    return resolved != own && utils::path::lies_within(resolved, own);
}

// Other is the value that forbids deletion. Link covers a symbolic link whatever it leads to, and
// EmptyFolder is accepted without proof of ownership because there is no content to lose.
enum class Occupant { Nothing, Link, EmptyFolder, OurWorktree, Other };

// What is at `folder`, judged for the repository whose common git folder is
// `common_dir`: only a linked worktree whose ".git" file points back into that
// repository's "worktrees" folder is ours.
Occupant occupant_of(const fs::path& folder, const fs::path& common_dir) {
    std::error_code ec;
    // Looks at the entry itself without following it. With a followed status, a link to a folder
    // would be judged, and later emptied, as if it were that folder.
    const auto st = fs::symlink_status(folder, ec);
    if (ec || st.type() == fs::file_type::not_found) return Occupant::Nothing;
    if (fs::is_symlink(st)) return Occupant::Link;
    if (!fs::is_directory(st)) return Occupant::Other;
    // If emptiness cannot be determined, the folder is not taken as empty and has to prove itself
    // through its ".git" file.
    if (fs::is_empty(folder, ec) && !ec) return Occupant::EmptyFolder;
    const auto admin = recorded_admin_dir(folder);
    if (!admin) return Occupant::Other;
    const fs::path ours = fs::weakly_canonical(common_dir / "worktrees", ec);
    if (ec) return Occupant::Other;
    // The record must sit directly in this repository's folder: "/r/.git/worktrees/x" has the
    // parent "/r/.git/worktrees" and is ours, while a submodule's "/r/.git/modules/x" is Other.
    return admin->parent_path() == ours ? Occupant::OurWorktree : Occupant::Other;
}

// Built as a refusal, so remove_recorded_worktree_blocking() reports LeftAlone rather than Failed.
WorktreeError not_ours(const fs::path& folder) {
    return WorktreeError::refusal(fmt::format(
        "Refusing to remove {}: it is not a worktree of this repository", path_text(folder)));
}

// FNV-1a: stable across runs and builds, unlike std::hash.
std::string repository_key(const fs::path& repo_path) {
    std::error_code ec;
    // The key is taken from the resolved path, so a repository reached through a link gets the
    // same worktree folders as when it is named directly. Changing this normalization or the hash
    // changes the folder names computed for existing worktrees.
    fs::path p = fs::weakly_canonical(fs::absolute(repo_path), ec);
    if (ec) p = fs::absolute(repo_path).lexically_normal();
    std::string text = p.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    std::uint64_t h = 0xcbf29ce484222325ULL;
    // The bytes must be unsigned: a sign-extended byte above 0x7f would flip the upper bits of the
    // hash as well.
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    // Folds the upper half into the lower, then prints it zero-padded, so the key is 8 hex digits
    // long whatever the value.
    return fmt::format("{:08x}", static_cast<std::uint32_t>(h ^ (h >> 32)));
}

// Runs `f` with the lock of the path text held for its whole run.
template <class F>
void with_path_lock(const fs::path& worktree_path, F f) {
    // The local pointer keeps the mutex in use for the whole run, which stops path_lock() from
    // dropping it from the map. The mutex is not recursive, so `f` must not take the lock of the
    // same path again; that is why the internal steps call each other and not the blocking forms.
    auto lock = WorktreeManager::path_lock(path_text(worktree_path));
    std::lock_guard guard(*lock);
    f();
}

// `f` with a failure other than the manager's own turned into a join error.
template <class F>
auto with_join_failures(F f) {
    return [f = std::move(f)]() mutable {
        try {
            // The result of `f` is dropped, so this wrapper suits only work that reports through
            // exceptions.
            f();
        } catch (const WorktreeError&) {
            // Must stand before the general handler: WorktreeError is itself a std::exception and
            // would otherwise lose its kind, its code and its refusal flag.
            throw;
        } catch (const std::exception& e) {
            throw WorktreeError::task_join(e.what());
        }
    };
}

// A folder of ours in the shared temporary directory: owner-only, not a link,
// not someone else's. A folder that cannot be created is left to its users.
void ensure_private_dir(const fs::path& dir) {
    try {
        std::error_code creation_error;
        utils::path::ensure_private_folder(dir, creation_error);
    } catch (const std::system_error& e) {
        throw WorktreeError::invalid_path(
            fmt::format("{} is not a folder of this user; refusing to use it ({})", path_text(dir), e.what()));
    }
}

}  // namespace

// WorktreeError

WorktreeError::WorktreeError(Kind kind, std::string text, std::string display)
    : std::runtime_error(std::move(display)), kind_(kind), text_(std::move(text)) {}

WorktreeError WorktreeError::git(const git::Libgit2Error& error) {
    return WorktreeError(Kind::Git, error.message, error.message);
}
// Keeps the whole service error beside its text, so that debug() can show the nested error and not
// just the message.
WorktreeError WorktreeError::git_service(const GitServiceError& error) {
    WorktreeError e(Kind::GitService, error.what(), error.what());
    e.service_ = error;
    return e;
}
WorktreeError WorktreeError::git_cli(const std::string& text) {
    return WorktreeError(Kind::GitCli, text, "Git CLI error: " + text);
}
WorktreeError WorktreeError::task_join(const std::string& text) {
    return WorktreeError(Kind::TaskJoin, text, "Task join error: " + text);
}
WorktreeError WorktreeError::invalid_path(const std::string& text) {
    return WorktreeError(Kind::InvalidPath, text, "Invalid path: " + text);
}
// The code is stored apart from the text so that a caller can test the cause without parsing the
// message.
WorktreeError WorktreeError::io(std::error_code code, const std::string& text) {
    WorktreeError e(Kind::Io, text, "IO error: " + text);
    e.io_code_ = code;
    return e;
}
WorktreeError WorktreeError::branch_not_found(const std::string& text) {
    return WorktreeError(Kind::BranchNotFound, text, "Branch not found: " + text);
}
WorktreeError WorktreeError::repository(const std::string& text) {
    return WorktreeError(Kind::Repository, text, "Repository error: " + text);
}
// Has the kind and text of a repository error; the flag alone tells callers that nothing was
// attempted because the folder may not be touched.
WorktreeError WorktreeError::refusal(const std::string& text) {
    WorktreeError e = repository(text);
    e.refused_ = true;
    return e;
}

// Prints the kind and the bare text, without the prefix that what() carries: a branch error for
// "x" reads BranchNotFound with x quoted, not "Branch not found: x". A new Kind needs a case here,
// or it prints as "Unknown".
std::string WorktreeError::debug() const {
    switch (kind_) {
        case Kind::Git: return "Git(" + utils::text::debug_quoted(text_) + ")";
        case Kind::GitService: return "GitService(" + (service_ ? service_->debug() : utils::text::debug_quoted(text_)) + ")";
        case Kind::GitCli: return "GitCli(" + utils::text::debug_quoted(text_) + ")";
        case Kind::TaskJoin: return "TaskJoin(" + utils::text::debug_quoted(text_) + ")";
        case Kind::InvalidPath: return "InvalidPath(" + utils::text::debug_quoted(text_) + ")";
        case Kind::Io: return "Io(" + utils::text::debug_quoted(text_) + ")";
        case Kind::BranchNotFound: return "BranchNotFound(" + utils::text::debug_quoted(text_) + ")";
        case Kind::Repository: return "Repository(" + utils::text::debug_quoted(text_) + ")";
    }
    return "Unknown";
}

// Locks and the base folder

std::shared_ptr<std::mutex> WorktreeManager::path_lock(const std::string& path_text) {
    // Never destroyed: a worktree removed on the blocking pool after its answer went
    // out may still take its lock while the process exits.
    static auto* const map_mutex = new std::mutex;
    static auto* const locks = new std::map<std::string, std::shared_ptr<std::mutex>>;
    // Held until the returned pointer has been copied. New copies are handed out only under this
    // mutex, so a use count of 1 seen during the sweep means that just the map holds that lock.
    std::lock_guard guard(*map_mutex);
    // A lock nobody holds or waits for goes, so the map holds the worktrees in use,
    // not every one the server ever touched.
    std::erase_if(*locks, [&](const auto& kv) { return kv.second.use_count() == 1 && kv.first != path_text; });
    auto& entry = (*locks)[path_text];
    if (!entry) entry = std::make_shared<std::mutex>();
    // The caller must keep this pointer for as long as it uses the mutex. Once the last copy
    // outside the map is gone, a call for another path may erase the entry, and later callers
    // would get a different mutex.
    return entry;
}

// Does more than compute a path: each call also has the folder ensured and checked for ownership,
// and throws an invalid path error if that check fails. Callers that only want to compare paths
// must expect the exception, as inside_base_dir() does.
fs::path WorktreeManager::get_worktree_base_dir() {
    fs::path own;
    try {
        own = utils::path::get_orvanta_temp_dir();
    } catch (const std::system_error& e) {
        throw WorktreeError::invalid_path(e.what());
    }
    fs::path base = own / "worktrees";
    ensure_private_dir(base);
    return base;
}

// Two repositories with a branch of the same name get different folders through the key: "fix"
// becomes "fix-" plus 8 hex digits. A slash in the branch makes nested folders, "a/b" giving
// "a/b-" plus the key, and recreate_worktree_internal() creates the missing parents.
fs::path WorktreeManager::worktree_path_for(const fs::path& repo_path, const std::string& branch) {
    return get_worktree_base_dir() / (branch + "-" + repository_key(repo_path));
}

std::optional<fs::path> WorktreeManager::find_worktree_of_branch(const fs::path& repo_path,
                                                                const std::string& branch) {
    std::vector<WorktreeEntry> entries;
    try {
        // A failure to list is treated like a branch without a worktree, so an empty answer does
        // not prove that none exists.
        entries = GitCli().list_worktrees(repo_path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    for (const auto& e : entries) {
        // Accepts the short name and the full reference, so "fix" matches both "fix" and
        // "refs/heads/fix".
        if (e.branch != branch && e.branch != "refs/heads/" + branch) continue;
        if (same_folder(e.path, repo_path)) continue;  // the main checkout
        return fs::path(e.path);
    }
    return std::nullopt;
}

// Picks names only; it creates neither branch nor folder. With `branch_must_be_new`, "fix" already
// taken leads to "fix-2", and a foreign folder at that name's path then adds a second suffix to
// the folder alone.
WorktreeSlot WorktreeManager::free_worktree_slot(const fs::path& repo_path, const std::string& branch,
                                                 bool branch_must_be_new) {
    git::ensure_libgit2();
    auto repo = GitService::open(repo_path);
    const fs::path common = fs::path(git_repository_commondir(repo.get()));
    auto branch_exists = [&](const std::string& name) {
        git_reference* ref = nullptr;
        const int rc = git_branch_lookup(&ref, repo.get(), name.c_str(), GIT_BRANCH_LOCAL);
        // Runs after failed lookups too, where the pointer is still null, which libgit2 accepts. A
        // lookup that fails for whatever reason counts as "no such branch".
        git_reference_free(ref);
        git_error_clear();
        return rc == 0;
    };
    // A folder is usable when it is free or already this repository's worktree.
    auto folder_usable = [&](const fs::path& folder) {
        const Occupant o = occupant_of(folder, common);
        return o == Occupant::Nothing || o == Occupant::EmptyFolder || o == Occupant::OurWorktree;
    };
    for (int n = 1; n <= 100; ++n) {
        // The suffix starts at the second round: n = 1 gives "fix", n = 2 gives "fix-2". Without
        // `branch_must_be_new` the name stays as given, and the first round returns or gives up.
        const std::string name = n == 1 || !branch_must_be_new ? branch : branch + "-" + std::to_string(n);
        if (branch_must_be_new && branch_exists(name)) continue;
        const fs::path preferred = worktree_path_for(repo_path, name);
        fs::path folder = preferred;
        // Tries the preferred path, then the same path with "-2" up to "-100", and stops at the
        // first usable one. The branch name does not change with it.
        for (int k = 2; !folder_usable(folder) && k <= 100; ++k) folder = fs::path(preferred.native() + "-" + std::to_string(k));
        // Running out of folders for one name ends the whole search with the error below; no
        // further branch name is tried.
        if (!folder_usable(folder)) break;
        // The last value tells whether the branch is already there and needs no creating. It is
        // false by construction when a new branch was demanded, since taken names were skipped
        // above.
        return {name, folder, !branch_must_be_new && branch_exists(name)};
    }
    throw WorktreeError::repository(fmt::format("No free worktree folder or branch name for {}", branch));
}

// Creation

void WorktreeManager::create_worktree_blocking(const fs::path& repo_path, const std::string& branch,
                                               const fs::path& worktree_path, const std::string& base_branch,
                                               bool create_branch) {
    // The branch has to exist before the worktree is added, because the later steps pass git its
    // name only and know nothing of `base_branch`.
    if (create_branch) {
        try {
            auto repo = GitService::open(repo_path);
            auto base_ref = GitService::find_branch(repo.get(), base_branch);
            auto base_commit = git::peel_to_commit(base_ref.get());
            git_reference* created = nullptr;
            // The final 0 means no force: a branch that already exists is an error, and its commit
            // is not moved to that of the base branch.
            git::check(git_branch_create(&created, repo.get(), branch.c_str(), base_commit.get(), 0));
            git_reference_free(created);
        } catch (const GitServiceError& e) {
            throw WorktreeError::git_service(e);
        }
    }
    ensure_worktree_exists_blocking(repo_path, branch, worktree_path);
}

// Answers false for each state that recreation can mend, and throws only when the repository
// cannot be opened or the path has no usable name. It takes no lock;
// ensure_worktree_exists_blocking() calls it with the lock held.
bool WorktreeManager::is_worktree_in_place(const fs::path& repo_path, const fs::path& worktree_path) {
    if (!can_inspect(worktree_path)) return false;
    git::ensure_libgit2();
    git_repository* r = nullptr;
    if (int rc = git_repository_open(&r, repo_path.c_str()); rc < 0)
        throw WorktreeError::git(git::Libgit2Error::last(rc));
    git::RepoPtr repo(r);
    if (!worktree_name(worktree_path)) throw WorktreeError::invalid_path("Invalid worktree path");

    // Look the worktree up by the folder git recorded, not by its name: git
    // suffixes the administrative name when another worktree already uses it.
    git::StrArray names;
    if (git_worktree_list(&names.value, repo.get()) != 0) {
        git_error_clear();
        return false;
    }
    for (size_t i = 0; i < names.value.count; ++i) {
        git_worktree* w = nullptr;
        if (git_worktree_lookup(&w, repo.get(), names.value.strings[i]) != 0) continue;
        git::WorktreePtr wt(w);
        const char* recorded = git_worktree_path(wt.get());
        // Registrations of other folders are passed over; the first one for this folder decides
        // the answer.
        if (!recorded || !same_folder(recorded, worktree_path)) continue;
        bool valid = git_worktree_validate(wt.get()) == 0;
        git_error_clear();
        // The registration alone is not enough: another repository may have put its
        // own checkout at the same place. The folder must point back to this entry.
        if (valid) {
            std::error_code ec;
            // Resolved like the result of recorded_admin_dir(), so the two can be compared
            // directly. Both directions must agree: git's entry names the folder, and the folder's
            // ".git" file names that same entry.
            const fs::path entry = fs::weakly_canonical(
                fs::path(git_repository_commondir(repo.get())) / "worktrees" / names.value.strings[i], ec);
            const auto admin = recorded_admin_dir(worktree_path);
            valid = !ec && admin && *admin == entry;
        }
        return valid;
    }
    git_error_clear();
    return false;
}

void WorktreeManager::ensure_worktree_exists_blocking(const fs::path& repo_path, const std::string& branch,
                                                      const fs::path& worktree_path) {
    with_path_lock(worktree_path, [&] {
        // Checked under the lock: of two callers asking for the same worktree, the second waits,
        // finds it in place and returns, instead of removing what the first has just made.
        if (is_worktree_in_place(repo_path, worktree_path)) return;
        log()->info("Worktree needs recreation at path: {}", path_text(worktree_path));
        recreate_worktree_internal(repo_path, branch, worktree_path);
    });
}

void WorktreeManager::recreate_worktree_internal(const fs::path& repo_path, const std::string& branch,
                                                 const fs::path& worktree_path) {
    const std::string text = path_text(worktree_path);
    auto name = worktree_name(worktree_path);
    if (!name) throw WorktreeError::invalid_path("Invalid worktree path");
    log()->info("Creating worktree {} at path {}", branch, text);
    // The path and git's record of it must be free before the worktree is added. This deletes a
    // broken worktree of ours, and throws without creating anything when the folder belongs to
    // someone else.
    comprehensive_worktree_cleanup_at(repo_path, worktree_path, *name);
    if (worktree_path.has_parent_path()) {
        std::error_code ec;
        // Only the parents are made; the worktree folder itself is left to git. Parents that
        // already exist are no error.
        fs::create_directories(worktree_path.parent_path(), ec);
        if (ec) throw WorktreeError::io(ec, ec.message());
    }
    create_worktree_with_retry(repo_path, worktree_path, branch, text);
}

void WorktreeManager::create_worktree_with_retry(const fs::path& repo_path, const fs::path& worktree_path,
                                                 const std::string& branch, const std::string& text) {
    GitCli cli;
    try {
        cli.worktree_add(repo_path, worktree_path, branch);
        // The exit status alone is not trusted. This error is not a GitCliError, so it leaves the
        // function directly and does not start the retry below.
        if (!can_inspect(worktree_path))
            throw WorktreeError::repository(
                fmt::format("Worktree creation reported success but path {} does not exist", text));
        log()->info("Successfully created worktree {} at {} (git CLI)", branch, text);
        return;
    } catch (const GitCliError& e) {
        log()->debug("git worktree add failed; attempting metadata cleanup and retry: {}", e.what());
    }
    // A stale record of the same path can make git refuse to add it. Having no record counts as
    // success here, but a record that cannot be deleted ends the attempt, unlike in the clean-up,
    // where it is only logged.
    if (auto ec = force_cleanup_worktree_metadata(repo_path, worktree_path)) throw WorktreeError::io(ec, ec.message());
    try {
        cli.worktree_add(repo_path, worktree_path, branch);
    } catch (const GitCliError& e) {
        log()->debug("Retry of git worktree add failed: {}", e.what());
        // The second failure is final and carries git's own message to the caller.
        throw WorktreeError::git_cli(e.what());
    }
    if (!can_inspect(worktree_path))
        throw WorktreeError::repository(
            fmt::format("Worktree creation reported success but path {} does not exist", text));
    log()->info("Successfully created worktree {} at {} after metadata cleanup (git CLI)", branch, text);
}

// Clean-up

void WorktreeManager::cleanup_worktree_blocking(const fs::path& worktree_path,
                                                const std::optional<fs::path>& repo_path) {
    with_path_lock(worktree_path, [&] { cleanup_worktree_internal(worktree_path, repo_path); });
}

void WorktreeManager::cleanup_worktree_internal(const fs::path& worktree_path,
                                                const std::optional<fs::path>& repo_path) {
    auto name = worktree_name(worktree_path);
    if (!name) throw WorktreeError::invalid_path("Invalid worktree path, cannot determine name");
    std::optional<fs::path> repo = repo_path;
    // Without a recorded repository the worktree itself is asked, which needs the folder to exist
    // because git runs inside it. If git is missing, fails or gives unusable output, `repo` stays
    // empty.
    if (!repo && can_inspect(worktree_path)) {
        auto git = git::find_executable("git");
        if (git) {
            git::ProcessSpec spec;
            spec.program = *git;
            spec.args = {"rev-parse", "--git-common-dir"};
            spec.cwd = worktree_path;
            spec.timeout = std::chrono::seconds(60);
            try {
                auto r = git::run_process(spec);
                if (r.success() && git::is_valid_utf8(r.stdout_bytes)) {
                    fs::path common = git::trim(r.stdout_bytes);
                    // A relative answer is relative to the folder git ran in.
                    if (common.is_relative()) common = worktree_path / common;
                    common = common.lexically_normal();
                    while (!common.empty() && common.filename().empty()) common = common.parent_path();
                    // For a normal repository the answer is its ".git", and the parent is the
                    // checkout: "/r/.git" gives "/r". Another name, such as a bare "/srv/r.git",
                    // is itself the repository.
                    if (common.filename() == ".git") {
                        if (common.has_parent_path() && git::is_valid_utf8(common.parent_path().native()))
                            repo = common.parent_path();
                    } else if (!common.empty()) {
                        repo = common;
                    }
                }
            } catch (const git::ProcessError&) {
            }
        }
    }
    if (!repo) {
        log()->debug("Cannot determine git repo path for worktree {}, performing simple cleanup",
                     path_text(worktree_path));
        simple_worktree_cleanup(worktree_path);
        return;
    }
    comprehensive_worktree_cleanup_at(*repo, worktree_path, *name);
}

// True only for a real, non-empty folder in which ".git" is known to be missing. A link, an empty
// folder or one that cannot be examined gives false and takes the ordinary clean-up path.
bool WorktreeManager::lost_its_git_file(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec)) || ec) return false;
    if (fs::is_empty(folder, ec) || ec) return false;
    // The entry is not followed, so a dangling ".git" link still counts as present. A status that
    // fails for another reason is not "not found" either.
    return fs::symlink_status(folder / ".git", ec).type() == fs::file_type::not_found;
}

// Converts failures into outcomes instead of throwing, so the caller can record why a folder
// stayed. The choice between the two ways of removal is made under the lock, because the folder's
// state could change before it.
RecordedRemoval WorktreeManager::remove_recorded_worktree_blocking(const fs::path& worktree_path,
                                                                   const std::optional<fs::path>& repo_path) {
    using Outcome = RecordedRemoval::Outcome;
    RecordedRemoval result;
    try {
        with_path_lock(worktree_path, [&] {
            // Such a folder would be judged Other by occupant_of() and refused, although it may be
            // the remains of an interrupted removal. It therefore gets its own function with other
            // proofs of ownership.
            if (lost_its_git_file(worktree_path)) {
                result = remove_unlinked_worktree(worktree_path, repo_path);
            } else {
                // Reports by throwing, so `result` keeps its initial value on this branch.
                cleanup_worktree_internal(worktree_path, repo_path);
            }
        });
    } catch (const WorktreeError& e) {
        return {e.refused() ? Outcome::LeftAlone : Outcome::Failed, e.what()};
    } catch (const std::exception& e) {
        return {Outcome::Failed, e.what()};
    }
    std::error_code ec;
    // Checks the disk before claiming success. The entry is not followed, so a remaining dangling
    // link counts as still there, and a path that can no longer be examined counts as failed.
    if (result.outcome == Outcome::Removed && fs::symlink_status(worktree_path, ec).type() != fs::file_type::not_found)
        return {Outcome::Failed, ec ? ec.message() : "it is still there"};
    return result;
}

// Expects the path lock to be held. Deletes on either of two proofs: a record in the repository
// that names this folder, or a place inside the server's own worktree folder.
RecordedRemoval WorktreeManager::remove_unlinked_worktree(const fs::path& worktree_path,
                                                          const std::optional<fs::path>& repo_path) {
    using Outcome = RecordedRemoval::Outcome;
    const std::string text = path_text(worktree_path);
    std::optional<fs::path> workdir;
    std::optional<fs::path> record;
    if (repo_path) {
        git::ensure_libgit2();
        git_repository* r = nullptr;
        if (git_repository_open(&r, repo_path->c_str()) == 0) {
            git::RepoPtr repo(r);
            // Null for a bare repository, which has no checkout to protect; its records are still
            // searched.
            if (const char* w = git_repository_workdir(repo.get())) workdir = fs::path(w);
            record = admin_entry_naming(fs::path(git_repository_commondir(repo.get())) / "worktrees", worktree_path);
        } else {
            git_error_clear();
            // With the repository unreadable, the recorded path stands in for its checkout, so the
            // overlap test below still protects it. No record can be found then, which leaves the
            // base folder as the only proof.
            workdir = *repo_path;
        }
    }
    // Never the repository's own checkout, a folder in it or one holding it.
    if (workdir && (same_folder(worktree_path, *workdir) || is_inside(worktree_path, *workdir) ||
                    is_inside(*workdir, worktree_path)))
        return {Outcome::LeftAlone, "it is, or is inside, or holds the repository's own checkout"};
    // Must be determined before the deletion, since it resolves the folder on disk.
    const bool in_base = inside_base_dir(worktree_path);
    if (!record && !in_base) {
        return {Outcome::LeftAlone,
                fmt::format("it holds no .git file, {} records no worktree there, and it is not in the server's "
                            "worktree folder",
                            repo_path ? "its repository " + utils::text::debug_quoted(path_text(*repo_path))
                                      : std::string("no repository was recorded and git"))};
    }
    std::error_code ec;
    // Links inside the folder are removed as links; what they lead to is not touched.
    fs::remove_all(worktree_path, ec);
    if (ec) return {Outcome::Failed, ec.message()};
    log()->info("Removed worktree folder {} that had lost its .git file ({})", text,
                record ? "git's record of the repository names it" : "it was in the server's worktree folder");
    // Git's record goes after the folder, as cleanup_worktree() removes them; only this
    // one: git's prune would also drop the record that proves another such folder ours.
    if (record) {
        // The folder is already gone by now, so a record that stays behind is logged and does not
        // change the outcome.
        fs::remove_all(*record, ec);
        if (ec) log()->debug("Metadata cleanup failed (non-fatal): {}", ec.message());
    }
    return {Outcome::Removed, {}};
}

void WorktreeManager::comprehensive_worktree_cleanup_at(const fs::path& repo_path, const fs::path& worktree_path,
                                                        const std::string& worktree_name) {
    git::ensure_libgit2();
    git_repository* r = nullptr;
    if (int rc = git_repository_open(&r, repo_path.c_str()); rc < 0) {
        log()->debug("Failed to open repository at \"{}\": {}. Falling back to simple cleanup for worktree at {}",
                     path_text(repo_path), git::Libgit2Error::last(rc).message, path_text(worktree_path));
        // The repository is gone or broken, but the folder must still be one of its
        // worktrees (or empty) before it is deleted.
        if (occupant_of(worktree_path, repo_path / ".git") == Occupant::Other) throw not_ours(worktree_path);
        // Reached for a worktree of this repository, an empty folder, a link or nothing at all.
        // Git cannot be asked to remove anything without a repository, so only the folder goes.
        simple_worktree_cleanup(worktree_path);
        return;
    }
    git::RepoPtr repo(r);
    // `repo` keeps ownership; the raw pointer is valid only for the length of this call.
    comprehensive_worktree_cleanup(repo.get(), worktree_path, worktree_name);
}

void WorktreeManager::comprehensive_worktree_cleanup(git_repository* repo, const fs::path& worktree_path,
                                                     const std::string& worktree_name) {
    log()->debug("Performing cleanup for worktree: {}", worktree_name);
    const char* workdir_c = git_repository_workdir(repo);
    // A bare repository is rejected here, because the git commands below run in the checkout and
    // the overlap test needs its path.
    if (!workdir_c) throw WorktreeError::repository("Repository has no working directory");
    if (!git::is_valid_utf8(workdir_c)) throw WorktreeError::invalid_path("Repository path is not valid UTF-8");
    const fs::path workdir = workdir_c;

    // Never delete the repository's own checkout or anything in it, whatever path a
    // caller passed, nor a folder holding the checkout.
    std::error_code ec;
    // Covers the three ways to overlap. With the checkout at "/a/r", the paths "/a/r", "/a/r/sub"
    // and "/a" are all refused. This comes before the first step that deletes.
    if (same_folder(worktree_path, workdir) || is_inside(worktree_path, workdir) ||
        (can_inspect(worktree_path) && is_inside(workdir, worktree_path)))
        throw WorktreeError::refusal(
            fmt::format("Refusing to remove {}: it holds the repository's own checkout", path_text(worktree_path)));
    // Nor anyone else's folder: not even git's removal runs, since it deletes the
    // folder that the registration names.
    const Occupant occupant = occupant_of(worktree_path, fs::path(git_repository_commondir(repo)));
    if (occupant == Occupant::Other) throw not_ours(worktree_path);

    GitCli cli;
    try {
        cli.worktree_remove(workdir, worktree_path);
    } catch (const GitCliError& e) {
        // Git also fails when the folder is not registered or is locked; the steps below remove
        // what is left either way.
        log()->debug("git worktree remove non-fatal error: {}", e.what());
    }
    // What git left goes before git's record of it, as git itself removes them: a
    // removal cut short leaves a folder that the record still names.
    if (occupant == Occupant::Link) {
        // Only the link goes, never what it leads to.
        log()->debug("Removing existing worktree directory: {}", path_text(worktree_path));
        fs::remove(worktree_path, ec);
        if (ec) throw WorktreeError::io(ec, ec.message());
    } else if (can_inspect(worktree_path)) {
        // git's removal may have left the folder (a locked or unregistered worktree);
        // whatever is left must still be ours.
        if (occupant_of(worktree_path, fs::path(git_repository_commondir(repo))) == Occupant::Other &&
            occupant != Occupant::OurWorktree)
            throw not_ours(worktree_path);
        // A folder that now looks foreign still gets here if it was ours before git ran: an
        // interrupted removal may have taken the ".git" file first and left the rest.
        log()->debug("Removing existing worktree directory: {}", path_text(worktree_path));
        fs::remove_all(worktree_path, ec);
        if (ec) throw WorktreeError::io(ec, ec.message());
    }
    if (auto err = force_cleanup_worktree_metadata(workdir, worktree_path))
        log()->debug("Metadata cleanup failed (non-fatal): {}", err.message());
    try {
        // Drops the records whose folders no longer exist, including those of other worktrees in
        // this repository. The folder and its own record are dealt with by now, so a failure is
        // only logged.
        cli.git(workdir, {"worktree", "prune"});
    } catch (const GitCliError& e) {
        log()->debug("git worktree prune non-fatal error: {}", e.what());
    }
    log()->debug("Comprehensive cleanup completed for worktree: {}", worktree_name);
}

// Finds the record by the path written in it, not by the worktree's name. Returns an empty code
// when there is none, and hands a failure back so that each caller decides whether it is fatal.
std::error_code WorktreeManager::force_cleanup_worktree_metadata(const fs::path& repo_path,
                                                                 const fs::path& worktree_path) {
    const auto entry = admin_entry_naming(common_dir_of(repo_path) / "worktrees", worktree_path);
    if (!entry) return {};
    log()->debug("Force removing git worktree metadata: {}", path_text(*entry));
    std::error_code rm;
    fs::remove_all(*entry, rm);
    return rm;
}

// Checks no ownership itself, so a caller that knows the repository must do so first. A missing
// folder is a success, which lets a clean-up be repeated.
void WorktreeManager::simple_worktree_cleanup(const fs::path& worktree_path) {
    std::error_code ec;
    if (!can_inspect(worktree_path)) return;
    fs::remove_all(worktree_path, ec);
    if (ec) throw WorktreeError::io(ec, ec.message());
    log()->info("Removed worktree directory: {}", path_text(worktree_path));
}

// Awaitable forms

boost::asio::awaitable<void> WorktreeManager::create_worktree(fs::path repo_path, std::string branch,
                                                              fs::path worktree_path, std::string base_branch,
                                                              bool create_branch) {
    // Captures by copy, so the work owns its paths and names while it runs on another thread.
    auto work = with_join_failures(
        [=] { create_worktree_blocking(repo_path, branch, worktree_path, base_branch, create_branch); });
    co_await utils::spawn_blocking(std::move(work));
}

boost::asio::awaitable<void> WorktreeManager::ensure_worktree_exists(fs::path repo_path, std::string branch,
                                                                     fs::path worktree_path) {
    auto work = with_join_failures([=] { ensure_worktree_exists_blocking(repo_path, branch, worktree_path); });
    co_await utils::spawn_blocking(std::move(work));
}

boost::asio::awaitable<void> WorktreeManager::cleanup_worktree(fs::path worktree_path,
                                                               std::optional<fs::path> repo_path) {
    auto work = with_join_failures([=] { cleanup_worktree_blocking(worktree_path, repo_path); });
    co_await utils::spawn_blocking(std::move(work));
}

boost::asio::awaitable<RecordedRemoval> WorktreeManager::remove_recorded_worktree(fs::path worktree_path,
                                                                                   std::optional<fs::path> repo_path) {
    // Needs no with_join_failures(), because the blocking form already turns exceptions into a
    // Failed or LeftAlone outcome.
    auto work = [=] { return remove_recorded_worktree_blocking(worktree_path, repo_path); };
    co_return co_await utils::spawn_blocking(std::move(work));
}

boost::asio::awaitable<void> WorktreeManager::cleanup_worktrees_direct(std::vector<WorktreeCleanup> items) {
    // The lines of the container's clean-up, under the name its users filter by.
    const auto log = [] { return utils::logger("services::services::container"); };
    // One at a time, each awaited before the next begins. The list is taken by value, so the
    // references into it stay valid across the suspensions.
    for (const auto& item : items) {
        log()->debug("Cleaning up worktree for chat {}: \"{}\"", item.chat_id, path_text(item.worktree_path));
        try {
            auto op = cleanup_worktree(item.worktree_path, item.repo_path);
            co_await std::move(op);
        } catch (const WorktreeError& e) {
            // Logged and passed over, so one worktree that cannot be removed does not keep the
            // remaining ones. Other exceptions thrown by the clean-up work arrive here too,
            // already turned into a WorktreeError by with_join_failures().
            log()->error("Failed to cleanup worktree for chat {}: {}", item.chat_id, e.what());
        }
    }
}

}  // namespace orvanta::services
