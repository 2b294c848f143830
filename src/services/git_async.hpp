#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "services/git.hpp"
#include "utils/blocking.hpp"

namespace orvanta::services {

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
