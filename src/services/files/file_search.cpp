/*
 * Finds files in a repository by a piece of their path and ranks them by match kind and recent git
 * history. A walk fills a flat index of case-folded paths, history scores are added, and
 * search_index scans it. FileSearchCache keeps such indexes per repository: a search that finds no
 * current one queues a build and returns nothing, and a single worker coroutine builds queued
 * paths in turn. An inotify watch on .git queues a rebuild when HEAD changes. One mutex guards the
 * queue and maps, while timers, descriptor and debounce table are used on the strand.
 */
#include "services/files/file_search.hpp"

#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <future>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <git2.h>

#include "db/models/project.hpp"
#include "utils/text.hpp"
#include "services/files/walker.hpp"
#include "services/git/internal.hpp"
#include "services/git/libgit2.hpp"
#include "utils/blocking.hpp"
#include "utils/log.hpp"
#include "utils/unique_fd.hpp"

namespace orvanta::services::files {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

auto log() {
    static auto l = utils::logger("services::files::file_search");
    return l;
}

constexpr std::string_view kWideFilter[] = {"dist", "build", "target", "node_modules"};

// Compares the whole name and its case: "build" is filtered, "Build" and "builds" are not.
bool wide_filtered_name(std::string_view name) {
    return std::find(std::begin(kWideFilter), std::end(kWideFilter), name) != std::end(kWideFilter);
}

// Tracked files of the repository holding `root`, relative to `root`, looked up in
// the index's own sorted order. Read only when the walk meets an ignored entry.
class Tracked {
public:
    explicit Tracked(const fs::path& root) : root_(root) {}
    // The object frees a raw index pointer in its destructor, so a copy would free it twice.
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;
    ~Tracked() {
        if (index_ != nullptr) git_index_free(index_);
    }

    bool has_file(std::string_view relative) {
        load();
        return std::binary_search(paths_.begin(), paths_.end(), relative);
    }
    /// A folder that holds a tracked file somewhere below it.
    bool has_dir(std::string_view relative) {
        load();
        // The added slash limits the match to real children. For "src" the search lands on the
        // first path not below "src/", say "src/a.c"; "src.txt" or "srcs/x" do not count.
        std::string key(relative);
        key.push_back('/');
        auto it = std::lower_bound(paths_.begin(), paths_.end(), std::string_view(key));
        return it != paths_.end() && it->substr(0, key.size()) == key;
    }

private:
    void load() {
        if (loaded_) return;
        // Set before the work, so a failed load is not tried again. After a failure the list stays
        // empty and every ignored entry counts as untracked.
        loaded_ = true;
        git::ensure_libgit2();
        git_repository* raw = nullptr;
        // With flags 0 libgit2 also looks in parent folders, so root may lie deep inside the
        // repository. That is why a prefix is worked out below.
        if (git_repository_open_ext(&raw, root_.c_str(), 0, nullptr) != 0) return;
        repo_.reset(raw);
        const char* workdir = git_repository_workdir(repo_.get());
        // A bare repository has no working folder, hence nothing to match the walk against.
        if (workdir == nullptr) return;
        std::error_code ec;
        const auto root_abs = fs::weakly_canonical(fs::absolute(root_, ec), ec);
        const auto work_abs = fs::weakly_canonical(fs::path(workdir), ec);
        // With the working folder at /w/repo and root at /w/repo/web the prefix becomes "web/",
        // and the index path "web/a.ts" is stored as "a.ts". When both are the same folder it is
        // empty and paths are taken whole.
        std::string prefix = root_abs.lexically_relative(work_abs).generic_string();
        if (prefix == ".") prefix.clear();
        if (!prefix.empty()) {
            if (prefix.rfind("..", 0) == 0) return;
            prefix.push_back('/');
        }
        if (git_repository_index(&index_, repo_.get()) != 0) {
            index_ = nullptr;
            return;
        }
        const std::size_t count = git_index_entrycount(index_);
        paths_.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            const git_index_entry* e = git_index_get_byindex(index_, i);
            if (e == nullptr || e->path == nullptr) continue;
            std::string_view p = e->path;
            if (!prefix.empty()) {
                if (p.substr(0, prefix.size()) != prefix) continue;
                p.remove_prefix(prefix.size());
            }
            // The views point into memory owned by index_, so the index must stay allocated and
            // unchanged as long as paths_ is used.
            paths_.push_back(p);
        }
        // The index sorts by bytes already; conflict stages repeat a path, which is harmless.
        if (!std::is_sorted(paths_.begin(), paths_.end())) std::sort(paths_.begin(), paths_.end());
    }

    fs::path root_;
    bool loaded_ = false;
    git::RepoPtr repo_;
    git_index* index_ = nullptr;
    std::vector<std::string_view> paths_;
};

// Guards stats_cache(); take it before touching the map.
std::mutex& stats_mutex() {
    static std::mutex m;
    return m;
}

// The process-wide statistics: repository path → (HEAD, statistics).
std::map<std::string, std::pair<std::string, std::shared_ptr<const FileStats>>>& stats_cache() {
    // Allocated once and not freed, so no destructor takes the map down at process exit.
    static auto* cache = new std::map<std::string, std::pair<std::string, std::shared_ptr<const FileStats>>>();
    return *cache;
}

// Gives different spellings of a folder one key: "/w/./repo//" becomes "/w/repo", and "/" stays as
// it is. Symbolic links are not resolved.
std::string stats_key(const fs::path& repo_path) {
    auto s = repo_path.lexically_normal().generic_string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// A HEAD that cannot be read becomes nullopt. Callers treat that as a state of its own, not as an
// error.
std::optional<std::string> read_head(const GitService& git, const fs::path& repo_path) {
    try {
        return git.get_head_info(repo_path).oid;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// The steps are wide enough that the recency part of history_score, at most 2000, cannot lift a
// match into the next class.
std::uint64_t base_score(SearchMatchType type) {
    switch (type) {
    case SearchMatchType::FileName: return 100000;
    case SearchMatchType::DirectoryName: return 10000;
    case SearchMatchType::FullPath: return 1000;
    }
    return 0;
}

// Recency falls from 2000 for last_index 0 to 20 for 99 and above; the cap keeps the subtraction
// from going below zero. With 5 commits and last_index 3 the score is 5 + 10 * (200 - 6) = 1945.
std::uint32_t history_score(const FileStat& stat) {
    const std::uint64_t last = std::min<std::uint64_t>(stat.last_index, 99);
    return stat.commit_count + static_cast<std::uint32_t>(10 * (200 - 2 * last));
}

namespace {

FileIndex walk_index(const fs::path& root) {
    Tracked tracked(root);
    FileIndex index;
    // Whether the folder on the current path at each depth lies under a filtered name.
    std::vector<char> filtered{0};
    WalkOptions options;
    options.hidden = true;
    options.git_rules = true;
    options.dot_ignore_rules = true;
    // Ignored entries have to reach the visitor, since some are tracked and others are still
    // wanted outside task-form mode.
    options.yield_ignored = true;
    std::string lowered;
    const WalkVisitor visit = [&](const WalkEntry& e) {
        const bool is_dir = e.kind == EntryKind::Dir;
        if (filtered.size() <= e.depth) filtered.resize(e.depth + 1);
        const bool under_filter = filtered[e.depth - 1] != 0 || wide_filtered_name(e.name);
        filtered[e.depth] = under_filter ? 1 : 0;
        bool in_taskform = !e.git_ignored;
        // An ignore rule does not hide what git already tracks. The lookup takes the raw path
        // bytes, as the index stores them, not the UTF-8 text made below.
        if (!in_taskform) in_taskform = is_dir ? tracked.has_dir(e.relative) : tracked.has_file(e.relative);
        const bool in_settings = in_taskform || !under_filter;
        // An ignored entry under a filtered name would show up in neither mode, so its subtree is
        // skipped. An ignored node_modules with nothing tracked inside ends here, while an ignored
        // ".env" elsewhere is kept and marked.
        if (!in_settings) return WalkStep::Prune;
        FileIndexEntry entry;
        entry.path = utils::text::from_utf8_lossy(e.relative);
        entry.is_file = is_regular_file_at(e);
        entry.is_dir = is_dir;
        entry.is_ignored = !in_taskform;
        entry.is_filtered = under_filter;
        lowered = utils::text::fold_case(entry.path);
        if (!lowered.empty()) {
            // The offset is taken before appending, and offsets and entries grow together, so
            // position i means the same entry in both. The closing zero byte separates
            // neighbouring paths.
            index.offsets.push_back(static_cast<std::uint32_t>(index.lowered.size()));
            index.lowered.append(lowered);
            index.lowered.push_back('\0');
            index.entries.push_back(std::move(entry));
        }
        return WalkStep::Descend;
    };
    walk_tree(root, options, visit);
    return index;
}

void score_history(FileIndex& index, const FileStats& stats) {
    if (stats.empty()) return;
    for (auto& entry : index.entries) {
        // History is looked up for files alone; folders, and files missing from the statistics,
        // keep the score they have.
        if (entry.is_dir) continue;
        auto it = stats.find(entry.path);
        if (it != stats.end()) entry.history_score = history_score(it->second);
    }
}

}  // namespace

FileIndex build_file_index(const fs::path& root, const FileStats& stats) {
    FileIndex index = walk_index(root);
    score_history(index, stats);
    return index;
}

FileIndex build_ranked_index(const fs::path& root, const FileRanker& ranker) {
    // The history scan and the walk read different things: run them side by side.
    auto stats = std::async(std::launch::async, [&ranker, root] { return ranker.compute_stats(root); });
    FileIndex index;
    try {
        index = walk_index(root);
    } catch (...) {
        // The running task holds `ranker` by reference, so it has to finish before the exception
        // leaves this function.
        stats.wait();
        throw;
    }
    // get() also rethrows whatever the history scan threw. compute_stats never returns null.
    score_history(index, *stats.get());
    return index;
}

std::vector<FileSearchResult> search_index(const FileIndex& index, std::string_view query, SearchMode mode,
                                           std::size_t limit) {
    // The query is folded the same way as the indexed paths, which makes the search ignore case.
    const std::string needle = utils::text::fold_case(query);
    // The zero byte separates paths, so a needle containing one could match across two entries.
    if (needle.find('\0') != std::string::npos) return {};
    struct Hit {
        std::uint64_t score;
        std::uint32_t index;
        SearchMatchType type;
    };
    std::vector<Hit> hits;
    const char* base = index.lowered.data();
    const std::size_t total = index.lowered.size();
    const auto consider = [&](std::uint32_t i) {
        const FileIndexEntry& entry = index.entries[i];
        // Task-form searches leave out ignored entries; other modes show those but leave out
        // everything under a filtered name.
        if (mode == SearchMode::TaskForm ? entry.is_ignored : entry.is_filtered) return;
        const std::size_t begin = index.offsets[i];
        // Cuts off the separator. With offsets {0, 6, 16}, entry 1 spans bytes 6 to 15, the nine
        // characters of "src/b.cpp".
        const std::size_t end = i + 1 < index.offsets.size() ? index.offsets[i + 1] - 1 : total - 1;
        const std::string_view path(base + begin, end - begin);
        const auto slash = path.rfind('/');
        const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        // Starts from the weakest class and is raised if the last name or its direct parent holds
        // the needle. For "src", "src/main.cpp" is a directory match, while "src/a/main.cpp" stays
        // a full-path match, as does a needle that itself contains a slash.
        SearchMatchType type = SearchMatchType::FullPath;
        if (name.find(needle) != std::string_view::npos) {
            type = SearchMatchType::FileName;
        } else if (slash != std::string_view::npos) {
            const std::string_view dir = path.substr(0, slash);
            const auto up = dir.rfind('/');
            const std::string_view parent = up == std::string_view::npos ? dir : dir.substr(up + 1);
            if (parent.find(needle) != std::string_view::npos) type = SearchMatchType::DirectoryName;
        }
        hits.push_back({base_score(type) + entry.history_score, i, type});
    };
    if (needle.empty()) {
        // An empty needle is found in every name, so all visible entries count as file-name
        // matches and history alone ranks them.
        for (std::uint32_t i = 0; i < index.entries.size(); ++i) consider(i);
    } else {
        std::size_t pos = 0;
        while (pos < total) {
            // One scan over the joined text replaces a search per path.
            const void* found = ::memmem(base + pos, total - pos, needle.data(), needle.size());
            if (found == nullptr) break;
            const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - base);
            // Finds the first entry that starts after the hit and steps back one. With offsets {0,
            // 6, 16} a hit at 8 stops at 16, so the entry is 1.
            const auto it = std::upper_bound(index.offsets.begin(), index.offsets.end(), at);
            const auto i = static_cast<std::uint32_t>((it - index.offsets.begin()) - 1);
            consider(i);
            // Jumps to the next path, so an entry holding the needle several times is considered
            // once.
            pos = i + 1 < index.offsets.size() ? index.offsets[i + 1] : total;
        }
    }
    const auto better = [](const Hit& a, const Hit& b) {
        // Equal scores fall back to walk order, which keeps results stable between calls.
        return a.score != b.score ? a.score > b.score : a.index < b.index;
    };
    const std::size_t keep = std::min(limit, hits.size());
    // Only the part that is returned gets sorted.
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end(), better);
    std::vector<FileSearchResult> out;
    out.reserve(keep);
    for (std::size_t k = 0; k < keep; ++k) {
        const auto& entry = index.entries[hits[k].index];
        out.push_back({entry.path, entry.is_file, hits[k].type});
    }
    return out;
}

std::shared_ptr<const FileStats> FileRanker::compute_stats(const fs::path& repo_path) const {
    const std::string key = stats_key(repo_path);
    const auto head = read_head(git_, repo_path);
    {
        // The lock covers the lookup and not the scan below. Two callers may therefore scan the
        // same repository at once, and the later one to finish overwrites the entry.
        std::lock_guard lock(stats_mutex());
        // The folders gone since (removed worktrees) let go of their statistics.
        auto& cache = stats_cache();
        for (auto it = cache.begin(); it != cache.end();) {
            std::error_code ec;
            if (it->first != key && !fs::exists(fs::path(it->first), ec)) it = cache.erase(it);
            else ++it;
        }
        auto it = cache.find(key);
        if (head && it != cache.end() && it->second.first == *head) return it->second.second;
    }
    FileStats stats;
    // Without a HEAD there is no commit to file the result under: the statistics are empty and are
    // not cached.
    if (head) {
        try {
            stats = GitService::collect_recent_file_stats(repo_path, kStatsCommitLimit, *head);
        } catch (const std::exception& e) {
            // A failed scan only costs the ranking; the search goes on with empty statistics.
            log()->warn("Failed to collect file stats for {}: {}", utils::text::debug_quoted(repo_path.string()), e.what());
        }
    }
    auto shared = std::make_shared<const FileStats>(std::move(stats));
    if (head) {
        std::lock_guard lock(stats_mutex());
        // Kept under the HEAD they were computed for: a commit meanwhile finds them stale.
        stats_cache()[key] = {*head, shared};
    }
    return shared;
}

bool FileRanker::keeps_stats_of(const fs::path& repo_path) {
    std::lock_guard lock(stats_mutex());
    return stats_cache().count(stats_key(repo_path)) > 0;
}

std::vector<FileSearchResult> search_files(const fs::path& repo_path, std::string_view query, SearchMode mode) {
    struct stat st {};
    if (::stat(repo_path.c_str(), &st) != 0) throw std::runtime_error("Repository path does not exist");
    // Walks the folder anew on each call; only the history statistics may come from the
    // process-wide cache.
    const FileIndex index = build_ranked_index(repo_path, FileRanker());
    return search_index(index, query, mode);
}

// The cache

struct FileSearchCache::Reader {
    // Starts out closed and is opened when setup_watcher hands over the inotify descriptor. Being
    // bound to the strand, its completions do not overlap the timer handlers.
    explicit Reader(asio::strand<asio::any_io_executor>& strand) : descriptor(strand) {}
    asio::posix::stream_descriptor descriptor;
};

FileSearchCache::FileSearchCache(asio::any_io_executor executor, GitService git)
    : strand_(asio::make_strand(executor)), git_(git), ranker_(git), wake_(strand_) {}

std::shared_ptr<FileSearchCache> FileSearchCache::create(asio::any_io_executor executor, GitService git) {
    std::shared_ptr<FileSearchCache> self(new FileSearchCache(std::move(executor), std::move(git)));
    self->reader_ = std::make_shared<Reader>(self->strand_);
    // The worker holds a shared pointer to the cache, so dropping all other handles does not end
    // it. Only shutdown() makes the loop stop and lets the object go.
    asio::co_spawn(self->strand_, [self]() { return self->worker(); }, asio::detached);
    return self;
}

FileSearchCache::~FileSearchCache() {
    // A descriptor handed to the reader is closed with it; one the reader never took is closed here.
    if (reader_ && !reader_->descriptor.is_open()) utils::UniqueFd{inotify_fd_}.reset();
}

void FileSearchCache::shutdown() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    auto self = shared_from_this();
    // The timers and the descriptor belong to the strand, so they are stopped there. Cancelling
    // wake_ lets an idle worker see stopped_, and closing the descriptor ends the reader with an
    // error. A build already running finishes first.
    asio::post(strand_, [self] {
        self->wake_.cancel();
        boost::system::error_code ec;
        self->reader_->descriptor.close(ec);
        for (auto& [wd, timer] : self->debounce_) timer->cancel();
        self->debounce_.clear();
    });
}

std::size_t FileSearchCache::builds_completed() const {
    std::lock_guard lock(mutex_);
    return builds_;
}

bool FileSearchCache::has_entry(const std::string& repo_path) const { return lookup(repo_path).has_value(); }

std::optional<CachedRepo> FileSearchCache::lookup(const std::string& repo_path) const {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(repo_path);
    if (it == cache_.end()) return std::nullopt;
    // An expired entry is reported as absent but stays in the map until a rebuild replaces it or
    // it is evicted.
    if (std::chrono::steady_clock::now() - it->second.built_at >= kTimeToLive) return std::nullopt;
    // Returns a copy that shares the index, so a search may go on after the lock is released, even
    // if the entry is replaced meanwhile.
    return it->second;
}

void FileSearchCache::enqueue(const std::string& repo_path) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            log()->warn("Failed to enqueue cache build: {}", "channel closed");
            return;
        }
        // A path already waiting is not queued twice. The worker removes it from the set when it
        // takes it, so a request made during a build queues one more round.
        if (!queued_.insert(repo_path).second) return;
        queue_.push_back(repo_path);
    }
    auto self = shared_from_this();
    asio::post(strand_, [self] { self->wake_.cancel(); });
}

asio::awaitable<std::optional<std::vector<FileSearchResult>>> FileSearchCache::search_in_repo(std::string repo_path,
                                                                                             std::string query,
                                                                                             SearchMode mode) {
    auto entry = lookup(repo_path);
    if (!entry) {
        enqueue(repo_path);
        co_return std::nullopt;
    }
    const GitService git = git_;
    const fs::path folder = repo_path;
    auto read = [git, folder] { return read_head(git, folder); };
    // Reading HEAD touches the disk, so it runs off the executor's threads.
    const auto head = co_await utils::spawn_blocking(std::move(read));
    bool current = false;
    if (entry->head_sha) {
        // The same commit means the index still serves; file changes without a commit go unnoticed
        // until the entry expires.
        current = head && *head == *entry->head_sha;
    } else {
        // Without a commit to compare, age decides, and a HEAD that has appeared since makes the
        // entry stale.
        current = !head && std::chrono::steady_clock::now() - entry->built_at < kNoHeadTimeToLive;
    }
    if (!current) {
        enqueue(repo_path);
        co_return std::nullopt;
    }
    co_return search_index(*entry->index, query, mode);
}

asio::awaitable<void> FileSearchCache::worker() {
    auto self = shared_from_this();
    for (;;) {
        std::string path;
        {
            std::lock_guard lock(mutex_);
            if (stopped_) break;
            if (!queue_.empty()) {
                path = std::move(queue_.front());
                queue_.pop_front();
                queued_.erase(path);
            }
        }
        if (path.empty()) {
            // The timer never expires on its own; the wait ends by cancel(), and its error code is
            // ignored. No wake-up is lost: enqueue pushes the path first and posts the cancel to
            // this strand, where it cannot run between the queue check and the wait.
            wake_.expires_at(asio::steady_timer::time_point::max());
            boost::system::error_code ec;
            co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        const GitService git = git_;
        const FileRanker ranker = ranker_;
        const fs::path folder = path;
        auto read = [git, folder] { return read_head(git, folder); };
        const auto head = co_await utils::spawn_blocking(std::move(read));
        if (head) {
            auto existing = lookup(path);
            // Several triggers can ask for the same commit, and this drops the repeats. A
            // repository without HEAD has nothing to compare and is built each time.
            if (existing && existing->head_sha == head) {
                log()->debug("Cache of repo {} is current", utils::text::debug_quoted(path));
                continue;
            }
        }
        log()->info("Building cache for repo: {}", utils::text::debug_quoted(path));
        auto build = [ranker, folder] { return std::make_shared<const FileIndex>(build_ranked_index(folder, ranker)); };
        std::shared_ptr<const FileIndex> index;
        std::optional<std::string> failure;
        try {
            index = co_await utils::spawn_blocking(std::move(build));
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) {
            log()->error("Failed to cache repo {}: Failed to build file index: {}", utils::text::debug_quoted(path), *failure);
            // An earlier entry for the path stays in place, and the worker moves on to the next
            // one.
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            // `head` was read before the build. If a commit lands during it, the stored value no
            // longer matches and the next search queues a rebuild.
            cache_[path] = CachedRepo{head, index, std::chrono::steady_clock::now()};
            // Evicts by build time, not by last use.
            while (cache_.size() > kCapacity) {
                auto oldest = cache_.begin();
                for (auto it = cache_.begin(); it != cache_.end(); ++it) {
                    if (it->second.built_at < oldest->second.built_at) oldest = it;
                }
                cache_.erase(oldest);
            }
            ++builds_;
        }
        log()->info("Successfully cached repo: {}", utils::text::debug_quoted(path));
    }
}

void FileSearchCache::setup_watcher(const std::string& repo_path) {
    std::lock_guard lock(mutex_);
    if (watchers_.count(repo_path) != 0) return;
    const fs::path git_dir = fs::path(repo_path) / ".git";
    struct stat st {};
    // The check accepts a .git file as well, as linked worktrees have; IN_ONLYDIR then makes
    // adding the watch fail, which is reported below.
    if (::stat(git_dir.c_str(), &st) != 0) throw FilesystemWatcherError("Not a git repository");
    if (stopped_) throw FilesystemWatcherError("Failed to create file watcher: the cache is shut down");
    // One inotify instance for all watchers, made on first use: instances are few per user.
    if (inotify_fd_ < 0) {
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) throw FilesystemWatcherError(std::string("Failed to create file watcher: ") + std::strerror(errno));
        inotify_fd_ = fd;
        auto self = shared_from_this();
        // The reader starts later on the strand, while the watch is added right away. Events
        // arriving in between wait in the kernel's queue.
        asio::post(strand_, [self, fd] {
            boost::system::error_code ec;
            self->reader_->descriptor.assign(fd, ec);
            if (ec) return;
            asio::co_spawn(self->strand_, [self]() { return self->watch_reader(); }, asio::detached);
        });
    }
    // git replaces HEAD by renaming HEAD.lock over it, so the folder is watched
    // and only events named "HEAD" count.
    const int wd = ::inotify_add_watch(inotify_fd_, git_dir.c_str(),
                                       IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ONLYDIR);
    if (wd < 0) throw FilesystemWatcherError(std::string("Failed to watch HEAD file: ") + std::strerror(errno));
    // Kept in both directions: by path to refuse a second watch, by watch number to find the
    // repository of an event.
    watchers_[repo_path] = wd;
    watch_paths_[wd] = repo_path;
    log()->info("Setup file watcher for repo: {}", repo_path);
}

void FileSearchCache::on_head_event(int wd) {
    std::string path;
    {
        std::lock_guard lock(mutex_);
        auto it = watch_paths_.find(wd);
        if (it == watch_paths_.end()) return;
        path = it->second;
    }
    // The first event starts the timer and later ones within the delay are dropped without
    // extending it, so a burst gives one rebuild request. The table needs no lock because this
    // runs on the strand.
    if (debounce_.count(wd) != 0) return;
    auto timer = std::make_shared<asio::steady_timer>(strand_, kDebounce);
    debounce_[wd] = timer;
    auto self = shared_from_this();
    timer->async_wait([self, wd, path](boost::system::error_code ec) {
        // Removed before anything else, so that the next HEAD event can start a new timer.
        self->debounce_.erase(wd);
        if (ec) return;
        log()->info("HEAD changed for repo: {}", utils::text::debug_quoted(path));
        self->enqueue(path);
    });
}

asio::awaitable<void> FileSearchCache::watch_reader() {
    auto self = shared_from_this();
    auto reader = reader_;
    // Aligned because events are read in place through a cast pointer.
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = co_await reader->descriptor.async_read_some(
            asio::buffer(buffer, sizeof buffer), asio::redirect_error(asio::use_awaitable, ec));
        // Closing the descriptor in shutdown() ends the loop here.
        if (ec) break;
        for (std::size_t at = 0; at + sizeof(inotify_event) <= n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0 && std::string_view(event->name) == "HEAD") on_head_event(event->wd);
            // The name is padded with zero bytes and len counts the padding, so the step uses len,
            // not the text length. For "HEAD" len is 16, and the next event starts 32 bytes on.
            at += sizeof(inotify_event) + event->len;
        }
    }
}

asio::awaitable<void> FileSearchCache::warm_most_active(db::DbPool& pool, std::int32_t limit) {
    log()->info("Starting file search cache warming...");
    std::vector<db::models::Project> projects;
    std::optional<std::string> failure;
    try {
        projects = co_await db::models::Project::find_most_active(pool, limit);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw std::runtime_error("Failed to fetch active projects: " + *failure);
    if (projects.empty()) {
        log()->info("No active projects found, skipping cache warming");
        co_return;
    }
    std::vector<std::string> paths;
    std::string listed;
    for (const auto& p : projects) {
        paths.push_back(p.git_repo_path.string());
        if (!listed.empty()) listed += ", ";
        listed += utils::text::debug_quoted(p.git_repo_path.string());
    }
    log()->info("Warming cache for {} projects: [{}]", paths.size(), listed);
    // Only queues the work: the worker builds one repository after another, and builds may still
    // be pending when this returns.
    for (const auto& path : paths) enqueue(path);
    for (const auto& path : paths) {
        try {
            setup_watcher(path);
        } catch (const std::exception& e) {
            // A missing watch does not stop the others. Such a repository is still refreshed, as
            // each search compares HEAD itself.
            log()->warn("Failed to setup watcher for {}: {}", path, e.what());
        }
    }
    log()->info("File search cache warming completed");
}

}  // namespace orvanta::services::files
