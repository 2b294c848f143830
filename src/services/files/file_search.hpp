#pragma once

// Project file search: the index of one folder, the match and the ranking by
// recent git history, the live search and the cache of built indexes.
//
// Which entries a search covers (the same rules for the cache and the live
// search, which both answer from `build_file_index`):
// - "taskform": what `git ls-files -co --exclude-standard` lists (tracked files,
//   and untracked files no ignore rule excludes), the folders that lead to them
//   and the folders no rule excludes;
// - "settings": every entry, ignored by git or not, except what lies under a
//   folder named ".git", "dist", "build", "target" or "node_modules" (also what
//   git tracks there);
// - in both, ".ignore" files exclude, and ".git" is never walked.
// A hit is ranked by why it matched (its name, its parent folder's name, only
// its whole path), then by how often and how recently the newest 100 commits
// changed it; equal scores keep walk order.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "db/pool.hpp"
#include "services/git.hpp"

namespace orvanta::services::files {

enum class SearchMatchType { FileName, DirectoryName, FullPath };
enum class SearchMode { TaskForm, Settings };

struct FileSearchResult {
    std::string path;
    bool is_file = false;
    SearchMatchType match_type = SearchMatchType::FileName;
    bool operator==(const FileSearchResult&) const = default;
};

/// At most this many hits are answered.
inline constexpr std::size_t kMaxSearchResults = 10;
/// The history scan of the ranking covers this many of the newest commits.
inline constexpr std::size_t kStatsCommitLimit = 100;

/// One indexed file or folder.
struct FileIndexEntry {
    std::string path;  ///< relative, "/"-separated, invalid UTF-8 replaced
    bool is_file = false;
    bool is_dir = false;      ///< a folder itself (a link to one is not)
    bool is_ignored = false;  ///< left out in "taskform"
    bool is_filtered = false; ///< under a folder filtered by name: left out in "settings"
    std::uint32_t history_score = 0;  ///< the git-history part of the ranking
};

/// A folder's entries in walk order, with their lower-cased paths side by side
/// (one buffer, each path followed by a NUL) for a fast substring scan.
struct FileIndex {
    std::vector<FileIndexEntry> entries;
    std::string lowered;
    std::vector<std::uint32_t> offsets;  ///< start of each entry's lower-cased path in `lowered`
};

/// The ranking score of a hit: its match type's base plus its history part.
std::uint64_t base_score(SearchMatchType type);
/// The history part of a file's score: the commit count plus ten times the recency.
std::uint32_t history_score(const FileStat& stat);

/// Walks `root` into an index under the rules above, scored with `stats`.
/// Throws std::system_error when the root cannot be read. Blocking.
FileIndex build_file_index(const std::filesystem::path& root, const FileStats& stats);

class FileRanker;
/// The index with the repository's history statistics, both read side by side. Blocking.
FileIndex build_ranked_index(const std::filesystem::path& root, const FileRanker& ranker);

/// The ranked hits of `query` (lower-cased here) in the index, at most `limit`.
std::vector<FileSearchResult> search_index(const FileIndex& index, std::string_view query, SearchMode mode,
                                           std::size_t limit = kMaxSearchResults);


/// Git statistics for ranking, kept per repository under the HEAD they were computed
/// for, for as long as the repository's folder exists (a worktree's goes with it).
class FileRanker {
public:
    explicit FileRanker(GitService git = GitService()) : git_(std::move(git)) {}
    /// The statistics of the newest 100 commits, empty when they cannot be read. Blocking.
    std::shared_ptr<const FileStats> compute_stats(const std::filesystem::path& repo_path) const;
    /// Whether statistics of the repository are kept (tests and diagnostics).
    static bool keeps_stats_of(const std::filesystem::path& repo_path);

private:
    GitService git_;
};

/// The live search: walks the folder afresh. Throws "Repository path does not
/// exist" for a folder that cannot be read. Blocking.
std::vector<FileSearchResult> search_files(const std::filesystem::path& repo_path, std::string_view query,
                                           SearchMode mode);

/// The raised error of the HEAD watchers.
class FilesystemWatcherError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A built index of one folder.
struct CachedRepo {
    std::optional<std::string> head_sha;  ///< none for a folder without a HEAD commit
    std::shared_ptr<const FileIndex> index;
    std::chrono::steady_clock::time_point built_at;
};

/// The per-folder index cache. One background worker builds indexes one at a
/// time from a queue; a folder is queued at most once at a time, and a queued
/// folder whose index is already current when its turn comes is not rebuilt.
/// HEAD watchers (inotify on the ".git" folder) queue a folder when its HEAD file
/// is rewritten, after 500 ms of quiet.
class FileSearchCache : public std::enable_shared_from_this<FileSearchCache> {
public:
    static constexpr std::size_t kCapacity = 50;
    static constexpr std::chrono::seconds kTimeToLive{3600};
    /// A folder without a HEAD commit has nothing that tells it changed: its index
    /// is used for this long, so that a burst of keystrokes walks it once.
    static constexpr std::chrono::seconds kNoHeadTimeToLive{15};
    static constexpr std::chrono::milliseconds kDebounce{500};

    /// Starts the worker and the watcher reader on `executor`.
    static std::shared_ptr<FileSearchCache> create(boost::asio::any_io_executor executor, GitService git = GitService());
    ~FileSearchCache();

    /// The ranked hits from a current index, or none (a miss, which queues a build).
    boost::asio::awaitable<std::optional<std::vector<FileSearchResult>>> search_in_repo(std::string repo_path,
                                                                                        std::string query,
                                                                                        SearchMode mode);
    /// Queues a build unless one is queued already; never waits.
    void enqueue(const std::string& repo_path);
    /// Starts watching the repository's HEAD; once per path. Throws FilesystemWatcherError.
    void setup_watcher(const std::string& repo_path);
    /// Queues the repositories of the `limit` projects with the latest chats and
    /// watches their HEAD. Throws the database error when the projects cannot be read.
    boost::asio::awaitable<void> warm_most_active(db::DbPool& pool, std::int32_t limit);

    /// Stops the worker and the watchers (the destructor does too).
    void shutdown();

    /// Builds completed since start (tests and diagnostics).
    std::size_t builds_completed() const;
    bool has_entry(const std::string& repo_path) const;

private:
    FileSearchCache(boost::asio::any_io_executor executor, GitService git);
    boost::asio::awaitable<void> worker();
    boost::asio::awaitable<void> watch_reader();
    std::optional<CachedRepo> lookup(const std::string& repo_path) const;
    void on_head_event(int wd);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    GitService git_;
    FileRanker ranker_;
    boost::asio::steady_timer wake_;
    mutable std::mutex mutex_;
    std::map<std::string, CachedRepo> cache_;
    std::deque<std::string> queue_;
    std::set<std::string> queued_;
    std::size_t builds_ = 0;
    bool stopped_ = false;
    int inotify_fd_ = -1;
    std::unordered_map<int, std::string> watch_paths_;           ///< watch descriptor → repository path
    std::map<std::string, int> watchers_;                        ///< repository path → watch descriptor
    std::unordered_map<int, std::shared_ptr<boost::asio::steady_timer>> debounce_;
    struct Reader;
    std::shared_ptr<Reader> reader_;
};

}  // namespace orvanta::services::files
