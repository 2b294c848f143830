#include "services/git_async.hpp"

namespace orvanta::services {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Each job names its values (by reference into this frame, which outlives the job):
// GCC 12 destroys by-value captures of a closure inside a co_await expression twice.

asio::awaitable<HeadInfo> AsyncGit::get_head_info(fs::path repo_path) const {
    auto job = [&repo_path](const GitService& git) { return git.get_head_info(repo_path); };
    co_return co_await run(std::move(job));
}

asio::awaitable<std::vector<GitBranch>> AsyncGit::get_all_branches(fs::path repo_path) const {
    auto job = [&repo_path](const GitService& git) { return git.get_all_branches(repo_path); };
    co_return co_await run(std::move(job));
}

asio::awaitable<std::vector<CommitInfo>> AsyncGit::get_branch_commits(fs::path repo_path, std::string branch,
                                                                      std::string base_branch,
                                                                      std::optional<std::string> start,
                                                                      std::size_t limit) const {
    auto job = [&](const GitService& git) {
        return git.get_branch_commits(repo_path, branch, base_branch, start, limit);
    };
    co_return co_await run(std::move(job));
}

asio::awaitable<std::string> AsyncGit::get_commit_subject(fs::path repo_path, std::string sha) const {
    auto job = [&](const GitService& git) { return git.get_commit_subject(repo_path, sha); };
    co_return co_await run(std::move(job));
}

asio::awaitable<GitHubRepoInfo> AsyncGit::get_github_repo_info(fs::path repo_path) const {
    auto job = [&repo_path](const GitService& git) { return git.get_github_repo_info(repo_path); };
    co_return co_await run(std::move(job));
}

asio::awaitable<std::string> AsyncGit::rollback_commit(fs::path worktree, std::string sha) const {
    auto job = [&](const GitService& git) { return git.rollback_commit(worktree, sha); };
    co_return co_await run(std::move(job));
}

asio::awaitable<void> AsyncGit::abort_conflicts(fs::path worktree) const {
    auto job = [&worktree](const GitService& git) { git.abort_conflicts(worktree); };
    co_await run(std::move(job));
}

asio::awaitable<void> AsyncGit::push_to_github(fs::path worktree, std::string branch, std::string token) const {
    auto job = [&](const GitService& git) { git.push_to_github(worktree, branch, token); };
    co_await run(std::move(job));
}

}  // namespace orvanta::services
