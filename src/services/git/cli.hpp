#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanta::services {

namespace git {
struct ProcessResult;
}

/// Error of every command run through the `git` program.
class GitCliError : public std::runtime_error {
public:
    enum class Kind { NotAvailable, CommandFailed, AuthFailed, PushRejected, RebaseInProgress, Timeout };

    static GitCliError not_available();
    static GitCliError command_failed(std::string text);
    static GitCliError auth_failed(std::string text);
    static GitCliError push_rejected(std::string text);
    static GitCliError rebase_in_progress();
    static GitCliError timeout(std::uint64_t seconds);

    Kind kind() const { return kind_; }
    /// The carried failure text (empty for the kinds that carry none).
    const std::string& text() const { return text_; }
    std::uint64_t seconds() const { return seconds_; }
    /// Variant name with its payload, e.g. `CommandFailed("boom")`.
    std::string debug() const;

private:
    GitCliError(Kind kind, std::string text, std::uint64_t seconds, std::string display);
    Kind kind_;
    std::string text_;
    std::uint64_t seconds_ = 0;
};

/// One worktree of `git worktree list --porcelain`.
struct WorktreeEntry {
    std::string path;
    std::string head_sha;
    std::optional<std::string> branch;
};

/// One line of `git status --porcelain`.
struct WorktreeStatusEntry {
    char staged = ' ';
    char unstaged = ' ';
    std::string path;
    std::optional<std::string> orig_path;
    bool is_untracked = false;
};

struct WorktreeStatus {
    std::vector<WorktreeStatusEntry> entries;
    std::size_t uncommitted_tracked = 0;
    std::size_t untracked = 0;
};

enum class DiffStatusChange { Added, Modified, Deleted, Renamed, Copied, TypeChanged, Unmerged, Unknown };

/// One line of the name-status comparison against a commit.
struct DiffStatusEntry {
    DiffStatusChange change = DiffStatusChange::Unknown;
    /// The status letter for `Unknown` ("?" when git printed none).
    std::string unknown_letter;
    std::string path;
    std::optional<std::string> old_path;
};

/// Host whose https URLs may receive the GitHub token; a setting, this is its default.
inline constexpr std::string_view kDefaultGitHubHost = "github.com";

/// Runs the `git` program: an argument vector and no shell, "-C" and the folder
/// first, standard input closed, the child in a process group of its own with a
/// deadline. Holds only the GitHub host setting; thread-safe.
/// Every command blocks its thread until git exits: call it from the blocking pool.
class GitCli {
public:
    using Env = std::vector<std::pair<std::string, std::string>>;

    /// Limit of a commit (hooks included).
    static constexpr std::chrono::seconds kCommitTimeout{120};
    /// Limit of push, fetch and pull.
    static constexpr std::chrono::seconds kNetworkTimeout{300};
    /// Limit of every other command.
    static constexpr std::chrono::seconds kLocalTimeout{600};

    explicit GitCli(std::string github_host = std::string(kDefaultGitHubHost));

    /// git's version text; `NotAvailable` when git is missing or fails "--version".
    std::string check_available() const;
    /// Plain runner: standard output (untrimmed) or `CommandFailed` with trimmed stderr.
    std::string git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                    std::chrono::seconds limit = kLocalTimeout) const;
    std::string git_with_env(const std::filesystem::path& folder, const std::vector<std::string>& args,
                             const Env& env, std::chrono::seconds limit = kLocalTimeout) const;
    /// Turns a `CommandFailed` of a network command into `AuthFailed` or `PushRejected`.
    static GitCliError classify_cli_error(const GitCliError& error);

    void worktree_add(const std::filesystem::path& repo, const std::filesystem::path& worktree,
                      const std::string& branch) const;
    void worktree_remove(const std::filesystem::path& repo, const std::filesystem::path& worktree) const;
    std::vector<WorktreeEntry> list_worktrees(const std::filesystem::path& repo) const;
    /// Parses "worktree list --porcelain -z": paths as git stores them, blanks kept.
    static std::vector<WorktreeEntry> parse_worktree_list(std::string_view porcelain);
    /// Moves a full reference name ("refs/heads/...") to a commit id, unchecked.
    void update_ref(const std::filesystem::path& repo, const std::string& ref_name, const std::string& value) const;

    /// "status --porcelain=v1 -z" with every untracked file listed one by one.
    WorktreeStatus get_worktree_status(const std::filesystem::path& worktree) const;
    /// Changes of tracked files alone, submodules left aside, as git's rebase judges
    /// a worktree clean.
    WorktreeStatus get_tracked_changes(const std::filesystem::path& worktree) const;
    /// Parses "status --porcelain=v1 -z" (a rename's old path in the field after it).
    static WorktreeStatus parse_worktree_status(std::string_view porcelain);
    /// Whether the index differs from HEAD, within `paths` (literal) when given.
    bool has_staged_changes(const std::filesystem::path& worktree, const std::vector<std::string>& paths = {}) const;
    /// Untracked folders that are repositories of their own (an agent's `git init`),
    /// relative to the worktree with a trailing "/", as git lists them; `git add`
    /// would stage them as bare commit ids. `env` carries a private index when there
    /// is one.
    std::vector<std::string> nested_repositories(const std::filesystem::path& worktree, const Env& env = {}) const;
    /// "add -A" of the whole worktree but the folders `leave_out` names (as
    /// `nested_repositories` lists them), into the worktree's index, or into the
    /// private index `env` names (`GIT_INDEX_FILE`), which is written whole. Files
    /// outside a sparse checkout's definition stay out, as git leaves them.
    void add_all(const std::filesystem::path& worktree, const std::vector<std::string>& leave_out,
                 const Env& env = {}) const;
    /// "add" of one path taken literally (no pattern), into the worktree's index: a
    /// file, a deleted file, a folder, a resolved conflict.
    void add_path(const std::filesystem::path& worktree, const std::string& path) const;
    /// "commit -F message" with `kCommitTimeout`: the repository's hooks and signing
    /// apply, and git refreshes the index first. With `only`, "--only" those paths
    /// (literal): the index's other entries, unmerged ones too, stay as they are.
    /// `allow_empty` makes the commit even when it changes nothing.
    std::string commit(const std::filesystem::path& worktree, const std::string& message,
                       const std::vector<std::string>& only = {}, bool allow_empty = false) const;

    bool is_rebase_in_progress(const std::filesystem::path& worktree) const;
    /// Paths with unmerged entries, read from the index without refreshing it.
    std::vector<std::string> get_conflicted_files(const std::filesystem::path& worktree) const;
    /// Parses "ls-files -z --unmerged": each path once, in git's order.
    static std::vector<std::string> parse_unmerged_listing(std::string_view output);
    void rebase_onto(const std::filesystem::path& worktree, const std::string& new_base,
                     const std::string& old_base) const;
    /// Squash-merges `branch` into `base` checked out in `worktree` and commits; a
    /// failed merge or commit puts that checkout's index and files back as they were.
    std::string merge_squash_commit(const std::filesystem::path& worktree, const std::string& base,
                                    const std::string& branch, const std::string& message) const;
    void abort_merge(const std::filesystem::path& worktree) const;
    void abort_cherry_pick(const std::filesystem::path& worktree) const;
    void abort_revert(const std::filesystem::path& worktree) const;

    /// The token reaches git only through `GIT_HTTP_EXTRAHEADER`, and only for
    /// https URLs of the GitHub host; other remotes run without it.
    void push_with_token(const std::filesystem::path& worktree, const std::string& url, const std::string& branch,
                         const std::string& token) const;
    void fetch_with_token_and_refspec(const std::filesystem::path& repo, const std::string& url,
                                      const std::string& refspec, const std::string& token) const;
    void pull(const std::filesystem::path& folder, const std::string& url, const std::string& branch,
              const std::string& token) const;
    /// "Authorization: Basic " + Base64("x-access-token:" + token).
    static std::string token_header(const std::string& token);
    /// Whether the token may be sent to this URL (https and the GitHub host exactly).
    bool may_send_token(const std::string& url) const;

    /// Every file of the worktree that differs from `base_commit`, untracked ones
    /// included (ignored ones and repositories of their own left out), staged by
    /// "add -A" into a private index so the worktree's own stays untouched, and read
    /// with "-z": names as git stores them, never quoted.
    std::vector<DiffStatusEntry> diff_status(const std::filesystem::path& worktree, const std::string& base_commit,
                                             const std::optional<std::vector<std::string>>& paths) const;
    /// Parses "diff --name-status -z".
    static std::vector<DiffStatusEntry> parse_diff_status(std::string_view output);

    /// A branch name that can be handed to git as a value: a valid ref name under
    /// refs/heads/ that does not begin with "-".
    static bool is_valid_branch_name(const std::string& name);
    /// A revision (commit id or ref name) that git cannot mistake for an option.
    static bool is_safe_revision(const std::string& rev);

    const std::string& github_host() const { return github_host_; }

private:
    /// Runs git with "--no-optional-locks", "-C" and the folder first; a failure to
    /// start it is `CommandFailed`, its exit is the caller's to judge.
    git::ProcessResult run(const std::filesystem::path& folder, const std::vector<std::string>& args,
                           const Env& env, std::chrono::seconds limit) const;
    /// `git_with_env` with standard output as the bytes git wrote.
    std::string git_bytes_with_env(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                   const Env& env, std::chrono::seconds limit) const;
    std::string token_command(const std::filesystem::path& folder, const std::string& verb, const std::string& url,
                              const std::string& last, const std::string& token) const;
    std::string github_host_;
};

}  // namespace orvanta::services
