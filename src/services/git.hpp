#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/git/diff_record.hpp"
#include "services/git/libgit2.hpp"
#include "services/git/cli.hpp"

namespace orvanta::services {

/// Error of every `GitService` operation; what() is the text shown to users.
class GitServiceError : public std::runtime_error {
public:
    enum class Kind {
        Git,
        GitCLI,
        IoError,
        InvalidRepository,
        BranchNotFound,
        MergeConflicts,
        BranchesDiverged,
        WorktreeDirty,
        TokenUnavailable,
        RebaseInProgress,
        NothingToMerge,
    };

    static GitServiceError git(git::Libgit2Error error);
    static GitServiceError git_cli(GitCliError error);
    static GitServiceError io(std::error_code code, std::string text);
    static GitServiceError invalid_repository(std::string text);
    static GitServiceError branch_not_found(std::string name);
    static GitServiceError merge_conflicts(std::string text);
    static GitServiceError branches_diverged(std::string text);
    static GitServiceError worktree_dirty(std::string branch, std::string files);
    static GitServiceError token_unavailable();
    static GitServiceError rebase_in_progress();
    /// The task branch holds no commit that the target branch lacks (merged already).
    static GitServiceError nothing_to_merge(const std::string& task_branch, const std::string& base_branch);
    /// A git command of a step failed: `InvalidRepository` with the step's prefix and
    /// the command's error. When git itself said no (a hook, signing, a path it will
    /// not stage), the error is a refusal.
    static GitServiceError step_failed(std::string_view prefix, const GitCliError& error);
    /// What the repository as it stands does not allow: `InvalidRepository` with the
    /// text, marked as a refusal.
    static GitServiceError refusal(std::string text);

    Kind kind() const { return kind_; }
    /// The payload text (libgit2 message, I/O text, or the variant's text).
    const std::string& text() const { return text_; }
    const std::optional<GitCliError>& cli_error() const { return cli_; }
    const std::optional<git::Libgit2Error>& libgit2_error() const { return libgit2_; }
    std::error_code io_code() const { return io_code_; }
    /// For `WorktreeDirty`: the branch and the joined paths.
    const std::string& branch() const { return branch_; }
    const std::string& files() const { return text_; }
    /// Variant name with its payload.
    std::string debug() const;
    /// Whether git or the repository refused what was asked (the request cannot be
    /// done as it stands), as opposed to a failure of the server or of git.
    bool refused() const { return refused_; }

private:
    GitServiceError(Kind kind, std::string display);
    Kind kind_;
    std::string text_;
    std::string branch_;
    std::optional<GitCliError> cli_;
    std::optional<git::Libgit2Error> libgit2_;
    std::error_code io_code_;
    bool refused_ = false;
};

/// How a git failure surfaces from a GitHub operation.
enum class GitHubFailure { InsufficientPermissions, RepoNotFoundOrNoAccess, TokenInvalid, GitService };
GitHubFailure classify_for_github(const GitServiceError& error);

struct HeadInfo {
    std::string branch;
    std::string oid;
};

enum class BranchType { Local, Remote };

struct GitBranch {
    std::string name;
    bool is_current = false;
    bool is_remote = false;
    std::chrono::sys_seconds last_commit_date{};
};
nlohmann::ordered_json to_json(const GitBranch& branch);

struct CommitInfo {
    std::string sha;
    std::string subject;
    std::string message;
    std::string author;
    std::string author_email;
    std::string date;
};
nlohmann::ordered_json to_json(const CommitInfo& info);

struct WorktreeDiffTarget {
    std::filesystem::path worktree_path;
    std::string base_commit;
};
struct BranchDiffTarget {
    std::filesystem::path repo_path;
    std::string branch_name;
    std::string base_branch;
};
struct CommitDiffTarget {
    std::filesystem::path repo_path;
    std::string commit_sha;
};
using DiffTarget = std::variant<WorktreeDiffTarget, BranchDiffTarget, CommitDiffTarget>;

struct FileStat {
    std::uint64_t last_index = 0;
    std::chrono::sys_seconds last_time{};
    std::uint32_t commit_count = 0;
};
using FileStats = std::unordered_map<std::string, FileStat>;

enum class ConflictOp { Rebase, Merge, CherryPick, Revert };
std::string_view to_string(ConflictOp op);

struct GitHubRepoInfo {
    std::string owner;
    std::string repo_name;
};

/// Size limits of diff contents.
inline constexpr std::uint64_t kMaxInlineDiffBytes = 5ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxFullDiffBytes = 50ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxInlineDiffLines = 500;

/// Commit identity used when the repository has none.
inline constexpr std::string_view kCommitterName = "Orvanta";
inline constexpr std::string_view kCommitterEmail = "noreply@orvanta.dev";
/// Shown by `get_commit_info` for an author address that is not UTF-8.
inline constexpr std::string_view kPlaceholderEmail = "unknown@example.com";

/// Repository operations through libgit2 and the `git` program. Holds only the
/// GitHub host setting; opens every repository afresh and keeps no handle past a
/// call. Every operation is synchronous and blocks its thread (libgit2 work, git
/// children with deadlines): call it from the blocking pool, not an I/O thread.
class GitService {
public:
    explicit GitService(std::string github_host = std::string(kDefaultGitHubHost));

    // Repository queries.
    static git::RefPtr find_branch(git_repository* repo, const std::string& name);
    HeadInfo get_head_info(const std::filesystem::path& repo_path) const;
    std::string get_current_branch(const std::filesystem::path& repo_path) const;
    std::string get_branch_oid(const std::filesystem::path& repo_path, const std::string& branch) const;
    BranchType find_branch_type(const std::filesystem::path& repo_path, const std::string& branch) const;
    std::vector<GitBranch> get_all_branches(const std::filesystem::path& repo_path) const;
    CommitInfo get_commit_info(const std::filesystem::path& repo_path, const std::string& sha) const;
    std::string get_commit_subject(const std::filesystem::path& repo_path, const std::string& sha) const;
    std::string get_parent_commit_sha(const std::filesystem::path& repo_path, const std::string& sha) const;
    bool is_commit_ancestor(const std::filesystem::path& repo_path, const std::string& ancestor,
                            const std::string& descendant) const;
    std::vector<CommitInfo> get_branch_commits(const std::filesystem::path& repo_path, const std::string& branch,
                                               const std::string& base_branch,
                                               const std::optional<std::string>& start, std::size_t limit) const;
    std::pair<std::size_t, std::size_t> get_branch_status(const std::filesystem::path& repo_path,
                                                          const std::string& branch,
                                                          const std::string& base_branch) const;
    std::pair<std::size_t, std::size_t> ahead_behind_commits_by_oid(const std::filesystem::path& repo_path,
                                                                    const std::string& from,
                                                                    const std::string& to) const;
    /// Throws `WorktreeDirty` when tracked files have uncommitted changes, as the git
    /// program's status tells them (filters, submodules and index as git reads them).
    void check_worktree_clean(const std::filesystem::path& worktree) const;

    // Diffs.
    std::vector<Diff> get_diffs(const DiffTarget& target,
                                const std::optional<std::vector<std::string>>& path_filter) const;
    std::vector<Diff> get_commit_diff(const std::filesystem::path& repo_path, const std::string& sha) const;
    static std::string diff_path(const Diff& diff);
    static std::optional<Diff> diff_single_path(git_repository* repo, git_tree* old_tree, git_tree* new_tree,
                                                const std::string& path);
    /// For each file changed by one of the newest `limit` commits of `from` (a
    /// commit's hexadecimal id; HEAD when none), each against its first parent, how
    /// often and how lately. Equal subtrees are skipped, so a commit costs what it
    /// changed; a shallow clone's boundary commit counts as a root. Throws the git error.
    static FileStats collect_recent_file_stats(const std::filesystem::path& repo_path, std::size_t limit,
                                               const std::optional<std::string>& from = std::nullopt);

    // Repository set-up, remotes and history edits.
    git::RepoPtr clone_repository(const std::string& url, const std::filesystem::path& target,
                                  const std::optional<std::string>& token) const;
    void initialize_repo_with_main_branch(const std::filesystem::path& repo_path) const;
    void ensure_main_branch_exists(const std::filesystem::path& repo_path) const;
    static void create_initial_commit(git_repository* repo);
    static git::SigPtr commit_signature(git_repository* repo);
    void ensure_cli_commit_identity(const std::filesystem::path& repo_path) const;
    static std::string default_remote_name(git_repository* repo);
    bool has_origin_repo(const std::filesystem::path& repo_path) const;
    static git::RemotePtr get_remote_from_branch_ref(git_repository* repo, git_reference* ref);
    std::string get_remote_name_from_branch_name(const std::filesystem::path& repo_path,
                                                 const std::string& branch) const;
    std::string convert_to_https_url(const std::string& url) const;
    GitHubRepoInfo get_github_repo_info(const std::filesystem::path& repo_path) const;
    /// Owner and repository of a GitHub remote URL; empty when it is not one.
    std::optional<GitHubRepoInfo> parse_github_remote_url(const std::string& url) const;
    void fetch_from_remote(git_repository* repo, const std::string& token, git_remote* remote,
                           const std::string& refspec) const;
    void fetch_branch_from_remote(git_repository* repo, const std::string& token, git_remote* remote,
                                  const std::string& branch) const;
    std::pair<std::size_t, std::size_t> get_remote_branch_status(const std::filesystem::path& repo_path,
                                                                 const std::string& branch,
                                                                 const std::optional<std::string>& remote_branch,
                                                                 const std::string& token) const;
    /// The path is confined to the worktree (no "..", absolute paths or escaping links):
    /// a refused path throws WorktreePathRefused (or WorktreeGitDirRefused), not a git error.
    /// The removal is staged and committed by git (hooks, signing); their refusal is
    /// a refusal, and the file stays deleted with its removal staged.
    std::string delete_file_and_commit(const std::filesystem::path& worktree, const std::string& file_path) const;
    void reset_to_commit(const std::filesystem::path& worktree, const std::string& sha) const;
    /// Refuses a worktree with uncommitted tracked changes, like `reset_worktree_to_commit`.
    std::string rollback_commit(const std::filesystem::path& worktree, const std::string& sha) const;
    static std::string squash_merge_commit(git_repository* repo, git_commit* base_commit, git_commit* task_commit,
                                           const git_signature* signature, const std::string& message,
                                           const std::string& base_branch);

    // Status, staging and commits.
    bool has_changes(const std::filesystem::path& worktree) const;
    bool is_worktree_clean(const std::filesystem::path& worktree) const;
    std::pair<std::size_t, std::size_t> get_worktree_change_counts(const std::filesystem::path& worktree) const;
    void stage_files(const std::filesystem::path& worktree, const std::vector<std::string>& paths) const;
    bool commit_with_files(const std::filesystem::path& worktree, const std::string& message,
                           const std::vector<std::string>& paths) const;
    /// Stages with "git add -A" and commits with "git commit" everything but untracked
    /// repositories of their own inside the worktree (`nested_repositories`); false
    /// when nothing else changed.
    bool commit(const std::filesystem::path& worktree, const std::string& message) const;
    /// Untracked folders of the worktree that hold a repository of their own ("dir/").
    std::vector<std::string> nested_repositories(const std::filesystem::path& worktree) const;
    void reset_worktree_to_commit(const std::filesystem::path& worktree, const std::string& sha, bool force) const;
    std::optional<Diff> get_file_diff_full(const DiffTarget& target, const std::string& file_path) const;

    // Merge, rebase and conflicts.
    std::string merge_changes(const std::filesystem::path& repo_path, const std::filesystem::path& worktree,
                              const std::string& task_branch, const std::string& base_branch,
                              const std::string& message) const;
    std::string rebase_branch(const std::filesystem::path& repo_path, const std::filesystem::path& worktree,
                              const std::optional<std::string>& new_base, const std::string& old_base,
                              const std::optional<std::string>& token) const;
    void abort_rebase(const std::filesystem::path& worktree) const;
    void abort_conflicts(const std::filesystem::path& worktree) const;
    std::optional<ConflictOp> detect_conflict_op(const std::filesystem::path& worktree) const;
    std::vector<std::string> get_conflicted_files(const std::filesystem::path& worktree) const;
    bool is_rebase_in_progress(const std::filesystem::path& worktree) const;

    // Authenticated push and pull.
    void push_to_github(const std::filesystem::path& worktree, const std::string& branch,
                        const std::string& token) const;
    void pull_changes(git_repository* repo, const std::string& token) const;

    /// Opens a repository with libgit2's plain open (no search of parent folders).
    static git::RepoPtr open(const std::filesystem::path& path);

    const GitCli& cli() const { return cli_; }

private:
    GitCli cli_;
};

}  // namespace orvanta::services
