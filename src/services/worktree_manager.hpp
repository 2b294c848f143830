#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "services/git.hpp"

namespace orvanta::services {

/// Error of worktree creation and clean-up; what() is the text shown to users.
class WorktreeError : public std::runtime_error {
public:
    enum class Kind { Git, GitService, GitCli, TaskJoin, InvalidPath, Io, BranchNotFound, Repository };

    static WorktreeError git(const git::Libgit2Error& error);
    static WorktreeError git_service(const GitServiceError& error);
    static WorktreeError git_cli(const std::string& text);
    static WorktreeError task_join(const std::string& text);
    static WorktreeError invalid_path(const std::string& text);
    static WorktreeError io(std::error_code code, const std::string& text);
    static WorktreeError branch_not_found(const std::string& text);
    static WorktreeError repository(const std::string& text);
    /// A `Repository` error that refuses to touch a folder which is not provably the
    /// repository's worktree: a judgement on what is there, not a failure to retry.
    static WorktreeError refusal(const std::string& text);

    Kind kind() const { return kind_; }
    bool refused() const { return refused_; }
    /// The payload text (without the variant's prefix).
    const std::string& text() const { return text_; }
    const std::optional<GitServiceError>& service_error() const { return service_; }
    std::error_code io_code() const { return io_code_; }
    /// Variant name with its payload, e.g. `GitCli("...")`.
    std::string debug() const;

private:
    WorktreeError(Kind kind, std::string text, std::string display);
    Kind kind_;
    std::string text_;
    std::optional<GitServiceError> service_;
    std::error_code io_code_;
    bool refused_ = false;
};

/// One worktree to remove in a batch.
struct WorktreeCleanup {
    std::filesystem::path worktree_path;
    /// The chat's id in hyphenated lower-case form, for the log lines.
    std::string chat_id;
    std::optional<std::filesystem::path> repo_path;
};

/// What the removal of a worktree a deletion recorded came to.
struct RecordedRemoval {
    enum class Outcome {
        /// The folder is gone (or was), and git's record of it.
        Removed,
        /// What is at the path is not provably the worktree: nothing of it was touched.
        LeftAlone,
        /// The removal failed; another try may succeed.
        Failed,
    };
    Outcome outcome = Outcome::Removed;
    /// Why it was left alone or failed.
    std::string reason;
};

/// A branch name and the worktree folder chosen for it.
struct WorktreeSlot {
    std::string branch;
    std::filesystem::path path;
    /// Whether the branch exists already (only possible when it need not be new).
    bool branch_exists = false;
};

/// Creates, checks and removes task worktrees. Stateless apart from the
/// process-wide per-path locks: creation, recreation and clean-up of one path
/// text never overlap. The awaitable operations run all their git and file work
/// on the blocking pool; the `_blocking` forms do the same on the calling thread
/// and take the same lock. The other steps must only be called by a lock holder.
class WorktreeManager {
public:
    /// The "worktrees" folder of the system's own temporary folder, created
    /// owner-only; `InvalidPath` when a folder on the way belongs to another user.
    static std::filesystem::path get_worktree_base_dir();

    /// The folder for `branch` of the repository at `repo_path`: below the base folder,
    /// named after the branch with a key of the repository's canonical path appended,
    /// so that no other repository asks for the same folder.
    static std::filesystem::path worktree_path_for(const std::filesystem::path& repo_path,
                                                   const std::string& branch);

    /// A branch name and folder for a new worktree. With `branch_must_be_new`, names
    /// that exist already get "-2", "-3", ... appended until one is free; the folder is
    /// worktree_path_for() of that name, or it with "-2", "-3", ... when something that
    /// is not this repository's worktree occupies it. Blocking. Throws GitServiceError
    /// when the repository cannot be opened, WorktreeError when nothing is free.
    /// The folder of the repository's linked worktree that has `branch` checked out,
    /// if any. Blocking; a failing listing counts as none.
    static std::optional<std::filesystem::path> find_worktree_of_branch(const std::filesystem::path& repo_path,
                                                                        const std::string& branch);

    static WorktreeSlot free_worktree_slot(const std::filesystem::path& repo_path, const std::string& branch,
                                           bool branch_must_be_new);

    static boost::asio::awaitable<void> create_worktree(std::filesystem::path repo_path, std::string branch,
                                                        std::filesystem::path worktree_path,
                                                        std::string base_branch, bool create_branch);
    static boost::asio::awaitable<void> ensure_worktree_exists(std::filesystem::path repo_path, std::string branch,
                                                               std::filesystem::path worktree_path);
    static boost::asio::awaitable<void> cleanup_worktree(std::filesystem::path worktree_path,
                                                         std::optional<std::filesystem::path> repo_path);
    /// Removes each worktree in turn; failures are logged and skipped.
    static boost::asio::awaitable<void> cleanup_worktrees_direct(std::vector<WorktreeCleanup> items);
    /// Removes the worktree that a task's deletion recorded at `worktree_path`, made
    /// for `repo_path`, as cleanup_worktree() does; also a folder whose ".git" file an
    /// interrupted removal already took, when it is provably that worktree (see
    /// remove_recorded_worktree_blocking). Never throws: the outcome says what happened.
    static boost::asio::awaitable<RecordedRemoval> remove_recorded_worktree(
        std::filesystem::path worktree_path, std::optional<std::filesystem::path> repo_path);

    static void create_worktree_blocking(const std::filesystem::path& repo_path, const std::string& branch,
                                         const std::filesystem::path& worktree_path, const std::string& base_branch,
                                         bool create_branch);
    static void ensure_worktree_exists_blocking(const std::filesystem::path& repo_path, const std::string& branch,
                                                const std::filesystem::path& worktree_path);
    static void cleanup_worktree_blocking(const std::filesystem::path& worktree_path,
                                          const std::optional<std::filesystem::path>& repo_path);
    /// Whether `folder` is a non-empty folder (not a link) with no ".git" entry at all:
    /// what a removal cut short leaves, since git and remove_all() may take the ".git"
    /// file before the rest. Blocking.
    static bool lost_its_git_file(const std::filesystem::path& folder);
    /// A folder with no ".git" entry is removed only when git's own record of the
    /// repository names it as a worktree (its "worktrees/<name>/gitdir" names
    /// "<folder>/.git"), or when it lies directly in the base folder, where the server
    /// alone puts worktrees: git's prune drops the record of every worktree whose
    /// ".git" is gone, so a folder a removal left half-done there may have none.
    /// Anything else is left alone.
    static RecordedRemoval remove_recorded_worktree_blocking(const std::filesystem::path& worktree_path,
                                                             const std::optional<std::filesystem::path>& repo_path);

    // Steps run by a lock holder.
    static void cleanup_worktree_internal(const std::filesystem::path& worktree_path,
                                          const std::optional<std::filesystem::path>& repo_path);
    /// Removes a folder that lost its ".git" file, when it is provably the worktree.
    static RecordedRemoval remove_unlinked_worktree(const std::filesystem::path& worktree_path,
                                                    const std::optional<std::filesystem::path>& repo_path);
    static void recreate_worktree_internal(const std::filesystem::path& repo_path, const std::string& branch,
                                           const std::filesystem::path& worktree_path);
    static void create_worktree_with_retry(const std::filesystem::path& repo_path,
                                           const std::filesystem::path& worktree_path, const std::string& branch,
                                           const std::string& path_text);
    /// Opens the repository; falls back to the simple clean-up when it cannot.
    static void comprehensive_worktree_cleanup_at(const std::filesystem::path& repo_path,
                                                  const std::filesystem::path& worktree_path,
                                                  const std::string& worktree_name);
    static void comprehensive_worktree_cleanup(git_repository* repo, const std::filesystem::path& worktree_path,
                                               const std::string& worktree_name);
    /// Removes git's administrative entry of the worktree at `worktree_path`,
    /// found by the folder it records (git may have suffixed its name).
    static std::error_code force_cleanup_worktree_metadata(const std::filesystem::path& repo_path,
                                                           const std::filesystem::path& worktree_path);
    static void simple_worktree_cleanup(const std::filesystem::path& worktree_path);

    /// Whether `worktree_path` is a folder registered as a worktree of the repository
    /// whose ".git" file points back to that registration.
    static bool is_worktree_in_place(const std::filesystem::path& repo_path,
                                     const std::filesystem::path& worktree_path);

    /// The lock of one path text (created on first use, kept for the process's life).
    static std::shared_ptr<std::mutex> path_lock(const std::string& path_text);
};

}  // namespace orvanta::services
