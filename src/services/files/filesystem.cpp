/*
 * Lists single folders for browsing and searches start folders for git repositories. For the
 * search, list_common_git_repos gathers the start folders and list_git_repos_with_timeout runs
 * list_git_repos_inner on the blocking pool against two limits. The soft limit sets a token that
 * the walk polls, which ends it early with what it has found; the hard limit makes the caller give
 * up with an error. The walking thread and the waiting coroutine meet in TimedWalk, whose strand
 * orders their access.
 */
#include "services/files/filesystem.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <mutex>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/text.hpp"
#include "services/files/walker.hpp"
#include "utils/assets.hpp"
#include "utils/blocking.hpp"
#include "utils/datetime.hpp"
#include "utils/env.hpp"
#include "utils/file_read.hpp"
#include "utils/log.hpp"

namespace orvanta::services::files {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

auto log() {
    static auto l = utils::logger("services::files::filesystem");
    return l;
}

// Any stat failure counts as absent, a dangling link included.
bool exists_follow(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

bool is_dir_follow(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::uint64_t> age_seconds(const struct stat& st) {
    const auto now = utils::DateTime::now().time_point();
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A time stamp ahead of the clock gives age 0; the negative difference would otherwise become
    // a huge unsigned number.
    if (modified > now) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - modified).count());
}

// A few lines of folder names; anything larger is not that file.
constexpr std::uint64_t kMaxUserDirsBytes = 64 * 1024;

// The folders named in the user's "user-dirs.dirs" (XDG_DOWNLOAD_DIR and the like).
std::optional<fs::path> user_dir(const fs::path& home, const fs::path& config_dir, std::string_view key) {
    // The user's own file: a FIFO or a device put there must not stall the listing.
    std::optional<std::string> text;
    // An unreadable or oversized file is treated like an absent one: the user names no folder.
    try {
        utils::files::ReadOptions options;
        options.max_bytes = kMaxUserDirsBytes;
        text = utils::files::read_regular_file_if_exists(config_dir / "user-dirs.dirs", options);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        // The key must open the line and be followed at once by "=", so comment lines and longer
        // keys do not match. The first match decides. With home "/home/u",
        // XDG_MUSIC_DIR="$HOME/Music" loses its quotes, then its five characters "$HOME", and
        // becomes "/home/u/Music".
        if (line.rfind(key, 0) != 0 || line.size() <= key.size() || line[key.size()] != '=') continue;
        std::string value = line.substr(key.size() + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0) value = home.string() + value.substr(5);
        if (value.empty() || value.front() != '/') return std::nullopt;
        fs::path p(value);
        if (p == home) return std::nullopt;  // an unset folder points at the home folder itself
        return p;
    }
    return std::nullopt;
}

}  // namespace

FilesystemError::FilesystemError(Kind kind, std::string text)
    : std::runtime_error(kind == Kind::DirectoryDoesNotExist ? "Directory does not exist"
                         : kind == Kind::PathIsNotDirectory  ? "Path is not a directory"
                                                             : "Failed to read directory: " + text),
      kind_(kind),
      detail_(std::move(text)) {}

fs::path FilesystemService::get_home_directory() {
    try {
        return utils::home_dir();
    } catch (const std::exception&) {
        return "/";
    }
}

// Follows links, so a link to a folder passes. Every stat failure is reported as a folder that
// does not exist.
void FilesystemService::verify_directory(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw FilesystemError(FilesystemError::Kind::DirectoryDoesNotExist, {});
    if (!S_ISDIR(st.st_mode)) throw FilesystemError(FilesystemError::Kind::PathIsNotDirectory, {});
}

// The result holds bare names, not paths, so a match counts at every depth of a walk. If the
// user's download folder is "/home/u/Downloads", a folder called "Downloads" inside a project is
// skipped too.
std::set<std::string> FilesystemService::get_directories_to_skip() {
    std::set<std::string> skip = {"node_modules", "target", "build", "dist", ".next", ".nuxt", ".cache", ".npm",
                                  ".yarn", ".pnpm-store", "Library", "AppData", "Applications", "Network", "Volumes",
                                  "System Volume Information", "$RECYCLE.BIN"};
    const fs::path home = get_home_directory();
    fs::path config = home / ".config";
    // A relative or empty XDG_CONFIG_HOME is ignored and ~/.config stays in use.
    if (auto xdg = utils::env::get("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') config = *xdg;
    std::vector<fs::path> folders{config};
    for (const char* key : {"XDG_DOWNLOAD_DIR", "XDG_DESKTOP_DIR", "XDG_DOCUMENTS_DIR", "XDG_PICTURES_DIR",
                            "XDG_VIDEOS_DIR", "XDG_MUSIC_DIR"}) {
        if (auto p = user_dir(home, config, key)) folders.push_back(*p);
    }
    for (const auto& f : folders) {
        if (exists_follow(f) && f.has_filename()) skip.insert(f.filename().string());
    }
    return skip;
}

std::vector<fs::path> FilesystemService::get_safe_home_subdirectories() {
    std::vector<fs::path> out;
    const fs::path home = get_home_directory();
    DIR* dir = ::opendir(home.c_str());
    if (dir == nullptr) return out;
    const auto skip = get_directories_to_skip();
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.' || !utils::text::is_valid_utf8(name) || skip.count(name) != 0) continue;
        struct stat st {};
        // lstat does not follow links, so a link to a folder is left out and only real folders of
        // the home are returned, in the order readdir gives them.
        if (::lstat((home / name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        out.push_back(home / name);
    }
    ::closedir(dir);
    return out;
}

DirectoryListResponse FilesystemService::list_directory(const std::optional<fs::path>& path) {
    const fs::path folder = path ? *path : get_home_directory();
    // Runs before opendir so that a missing folder and a path that is no folder get their own
    // error kinds; what opendir itself refuses becomes Io.
    verify_directory(folder);
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) throw FilesystemError(FilesystemError::Kind::Io, std::strerror(errno));
    struct Item {
        DirectoryEntry entry;
        std::string key;
    };
    std::vector<Item> items;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (!utils::text::is_valid_utf8(name) || name[0] == '.') continue;
        DirectoryEntry entry;
        entry.name = name;
        entry.path = folder / name;
        struct stat st {};
        // Does not follow links: a link to a folder is listed with is_directory false and sorts
        // among the files.
        if (::lstat(entry.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            entry.is_directory = true;
            entry.is_git_repo = exists_follow(entry.path / ".git");
        }
        // The folded name is computed once per entry here, not again in every comparison of the
        // sort.
        items.push_back({std::move(entry), utils::text::fold_case(name)});
    }
    ::closedir(dir);
    // Folders come first, then names regardless of case: folder "src" stands before files "A.txt"
    // and "b.txt". Names that differ only in case keep the order they were read in.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.entry.is_directory != b.entry.is_directory) return a.entry.is_directory;
        return a.key < b.key;
    });
    DirectoryListResponse out;
    for (auto& i : items) out.entries.push_back(std::move(i.entry));
    out.current_path = utils::text::from_utf8_lossy(folder.native());
    return out;
}

// Runs on a pool thread and blocks. Cancelling is not an error: the repositories found up to then
// are returned, sorted as usual.
std::vector<DirectoryEntry> FilesystemService::list_git_repos_inner(const std::vector<fs::path>& starts,
                                                                    std::optional<std::size_t> max_depth,
                                                                    const CancelToken& token) {
    std::vector<DirectoryEntry> found;
    if (starts.empty()) return found;
    const auto skip = get_directories_to_skip();
    // Shared by all start folders, so overlapping ones, such as a folder and its parent, report a
    // repository once. The comparison is lexical: a repository reached through a link has another
    // path and counts separately.
    std::unordered_set<std::string> seen;
    const auto cancelled = [&] { return token && token->load(); };
    const auto add_if_repo = [&](const fs::path& full, const std::string& name, const struct stat* own) {
        if (!seen.insert(full.lexically_normal().string()).second) return;
        if (!utils::text::is_valid_utf8(name)) return;
        // A ".git" file is enough, which is what linked worktrees and submodules have in place of
        // a folder.
        if (!exists_follow(full / ".git")) return;
        DirectoryEntry entry;
        entry.name = name;
        entry.path = full;
        entry.is_directory = true;
        entry.is_git_repo = true;
        if (own != nullptr) entry.last_modified = age_seconds(*own);
        found.push_back(std::move(entry));
    };
    for (const auto& start : starts) {
        struct stat st {};
        if (::stat(start.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        std::string start_name = start.filename().string();
        // A start written as "/home/u/repos/" has an empty filename; its parent path is
        // "/home/u/repos", which yields "repos".
        if (start_name.empty()) start_name = start.parent_path().filename().string();
        // The start folder is tested whatever its name, since the skip list is consulted only in
        // the visitor.
        add_if_repo(start, start_name, &st);
        WalkOptions options;
        options.hidden = false;
        options.git_rules = true;
        options.dot_ignore_rules = true;
        options.yield_ignored = false;
        options.max_depth = max_depth;
        const WalkVisitor visit = [&](const WalkEntry& e) {
            // The token is polled at each entry. Pruning everything from here on lets the walk run
            // out by itself and keeps the results, also for the start folders still to come.
            if (cancelled()) {
                log()->debug("Cancellation token triggered");
                return WalkStep::Prune;
            }
            const std::string name(e.name);
            struct stat own {};
            // The entry's own data, not a link's target, so the age reported for a linked
            // repository is that of the link.
            const bool have_own = ::fstatat(e.dir_fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0;
            bool is_dir = e.kind == EntryKind::Dir;
            // A link is classified by its target, so a linked folder can be reported as a
            // repository, while a dangling link fails this call and is pruned.
            if (e.kind == EntryKind::Link) {
                struct stat target {};
                is_dir = ::fstatat(e.dir_fd, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode);
            }
            if (!is_dir) return WalkStep::Prune;
            if (skip.count(name) != 0) return WalkStep::Prune;
            add_if_repo(start / std::string(e.relative), name, have_own ? &own : nullptr);
            // Goes on below a repository as well, so nested ones are found.
            return WalkStep::Descend;
        };
        // A failure ends only this start folder: what was already added stays, and the next one is
        // walked.
        try {
            walk_tree(start, options, visit);
        } catch (const std::exception&) {
            // An unreadable start folder finds nothing.
        }
    }
    // The value is an age in seconds, so ascending order puts the latest change first: 5 stands
    // before 300. An entry without an age counts as 0 and sorts with the newest.
    std::stable_sort(found.begin(), found.end(), [](const DirectoryEntry& a, const DirectoryEntry& b) {
        return a.last_modified.value_or(0) < b.last_modified.value_or(0);
    });
    return found;
}

namespace {

// State shared by the pool thread that walks and the coroutine that waits. Both hold it by
// shared_ptr, so a walk that outlasts the hard limit can still post its result. The fields have no
// mutex and must be touched on the strand only. The strand is declared before the timer because
// the timer is built from it.
struct TimedWalk {
    explicit TimedWalk(asio::any_io_executor executor) : strand(asio::make_strand(executor)), timer(strand) {}
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    bool done = false;
    // When the walk itself ended: the hard limit counts against that, not against
    // when the strand got round to reading the result.
    std::chrono::steady_clock::time_point finished_at;
    std::vector<DirectoryEntry> result;
    std::exception_ptr error;
};

}  // namespace

asio::awaitable<std::vector<DirectoryEntry>> FilesystemService::list_git_repos_with_timeout(
    std::vector<fs::path> starts, std::chrono::milliseconds soft, std::chrono::milliseconds hard,
    std::optional<std::size_t> max_depth) {
    auto executor = co_await asio::this_coro::executor;
    auto token = std::make_shared<std::atomic<bool>>(false);
    auto soft_timer = std::make_shared<asio::steady_timer>(executor, soft);
    // The handler owns the timer, so the token is set even after this coroutine has ended. That is
    // what stops a walk whose caller has already given up at the hard limit.
    soft_timer->async_wait([soft_timer, token](boost::system::error_code) { token->store(true); });

    auto state = std::make_shared<TimedWalk>(executor);
    auto walk = [state, starts = std::move(starts), max_depth, token] {
        std::vector<DirectoryEntry> result;
        std::exception_ptr error;
        try {
            result = list_git_repos_inner(starts, max_depth, token);
        } catch (...) {
            // Carried over as a pointer, because the exception arises on a pool thread and has to
            // reach the coroutine, which rethrows it.
            error = std::current_exception();
        }
        const auto finished_at = std::chrono::steady_clock::now();
        // Posted to the strand so that these writes never overlap with the reads in the waiting
        // coroutine. The flag is set before the cancel that wakes it.
        asio::post(state->strand, [state, result = std::move(result), error, finished_at]() mutable {
            state->done = true;
            state->finished_at = finished_at;
            state->result = std::move(result);
            state->error = error;
            state->timer.cancel();
        });
    };
    auto race = [state, walk = std::move(walk), hard]() mutable -> asio::awaitable<std::vector<DirectoryEntry>> {
        // Taken before the walk is posted, so time spent queued for a free pool thread counts
        // against the hard limit.
        const auto deadline = std::chrono::steady_clock::now() + hard;
        state->timer.expires_at(deadline);
        asio::post(utils::blocking_pool(), std::move(walk));
        boost::system::error_code ec;
        // A cancelled wait returns with an error code and leads back to the test of the flag; a
        // wait that ran its full time returns without one. If the result arrives before the first
        // wait, the loop is not entered.
        while (!state->done) {
            co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) break;  // the hard limit passed
        }
        // With a hard limit of 10 s, a stored result whose walk ended at 9.9 s is accepted even if
        // it is read at 10.1 s; one that ended at 10 s or later is refused.
        if (!state->done || state->finished_at >= deadline) {
            log()->warn("list_git_repos_with_timeout: hard timeout reached after {}ms", hard.count());
            throw FilesystemError(FilesystemError::Kind::Io, "Operation forcibly terminated due to hard timeout");
        }
        if (state->error) std::rethrow_exception(state->error);
        co_return std::move(state->result);
    };
    // Spawned on the strand, so the coroutine resumes there after each wait and shares the state
    // with the posted handler without a lock.
    auto op = asio::co_spawn(state->strand, std::move(race), asio::use_awaitable);
    co_return co_await std::move(op);
}

// The order matters: start folders are walked one after another, so when the soft limit strikes,
// the first ones have been searched. The current folder leads, then the usual project folders,
// then the rest of the home.
std::vector<fs::path> FilesystemService::common_start_folders() {
    const fs::path home = get_home_directory();
    std::vector<fs::path> starts;
    for (const char* name : {"repos", "dev", "work", "code", "projects"}) {
        if (is_dir_follow(home / name)) starts.push_back(home / name);
    }
    for (auto& sub : get_safe_home_subdirectories()) {
        // A folder such as "dev" is found by both the list above and the scan of the home, and is
        // kept once.
        const bool present = std::any_of(starts.begin(), starts.end(), [&](const fs::path& p) {
            return p.lexically_normal() == sub.lexically_normal();
        });
        if (!present) starts.push_back(std::move(sub));
    }
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec && is_dir_follow(cwd) && cwd != cwd.root_path()) {
        std::size_t components = 0;
        for (const auto& part : cwd.relative_path()) {
            if (!part.empty()) ++components;
        }
        // Folders near the root are too broad to start from: "/srv" has one component and is left
        // out, "/srv/app" has two and goes to the front.
        if (components >= 2) starts.insert(starts.begin(), cwd);
    }
    return starts;
}

asio::awaitable<std::vector<DirectoryEntry>> FilesystemService::list_common_git_repos(
    std::chrono::milliseconds soft, std::chrono::milliseconds hard, std::optional<std::size_t> max_depth) {
    // Gathered on the calling coroutine before either limit starts to run.
    auto starts = common_start_folders();
    co_return co_await list_git_repos_with_timeout(std::move(starts), soft, hard, max_depth);
}

}  // namespace orvanta::services::files
