#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "services/git.hpp"
#include "utils/async_mutex.hpp"
#include "utils/blocking.hpp"

namespace orvanta::services {

/// Turns of the git writes to one worktree or to one branch of a repository: two
/// writes with a key in common never overlap (the later one waits, without a thread,
/// until the earlier lets go), so that neither finds the other's index or ref lock,
/// and the later one sees what the earlier did. Process-wide, as the worktree
/// creation locks are.
class GitWriteTurns {
public:
    /// Held until destroyed.
    class Turn {
    public:
        explicit Turn(std::vector<utils::KeyedAsyncMutex<std::string>::Guard> guards) : guards_(std::move(guards)) {}

    private:
        std::vector<utils::KeyedAsyncMutex<std::string>::Guard> guards_;
    };

    /// The key of the writes to the worktree (its index, its files, its HEAD's branch).
    static std::string worktree(const std::filesystem::path& path);
    /// The key of the writes to `branch` of the repository at `repo`.
    static std::string branch(const std::filesystem::path& repo, const std::string& branch);
    /// Waits for the turn of every key. The keys are taken in one order, so two
    /// writers that share several never hold each other up.
    static boost::asio::awaitable<Turn> take(std::vector<std::string> keys);
};

/// The awaitable front of `GitService`, for coroutines: each operation runs the
/// synchronous service on the blocking pool (libgit2 and the git program, whose
/// children the subprocess module bounds) and resumes the caller with its result or
/// its error. The service must outlive every operation.
class AsyncGit {
public:
    explicit AsyncGit(const GitService& git) : git_(&git) {}

    /// Runs `op(git)`, several steps that belong together, as one job on the pool.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F&, const GitService&>> run(F op) const {
        using R = std::invoke_result_t<F&, const GitService&>;
        auto job = [git = git_, op = std::move(op)]() mutable -> R { return op(*git); };
        auto running = utils::spawn_blocking(std::move(job));
        co_return co_await std::move(running);
    }

    boost::asio::awaitable<HeadInfo> get_head_info(std::filesystem::path repo_path) const;
    boost::asio::awaitable<std::vector<GitBranch>> get_all_branches(std::filesystem::path repo_path) const;
    boost::asio::awaitable<std::vector<CommitInfo>> get_branch_commits(std::filesystem::path repo_path,
                                                                       std::string branch, std::string base_branch,
                                                                       std::optional<std::string> start,
                                                                       std::size_t limit) const;
    boost::asio::awaitable<std::string> get_commit_subject(std::filesystem::path repo_path, std::string sha) const;
    boost::asio::awaitable<GitHubRepoInfo> get_github_repo_info(std::filesystem::path repo_path) const;
    boost::asio::awaitable<std::string> rollback_commit(std::filesystem::path worktree, std::string sha) const;
    boost::asio::awaitable<void> abort_conflicts(std::filesystem::path worktree) const;
    boost::asio::awaitable<void> push_to_github(std::filesystem::path worktree, std::string branch,
                                                std::string token) const;

    /// The synchronous service, for code already on the blocking pool.
    const GitService& blocking() const { return *git_; }

private:
    const GitService* git_;
};

}  // namespace orvanta::services
