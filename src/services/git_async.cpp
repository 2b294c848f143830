/*
 * Runs GitService operations for coroutines and keeps conflicting git writes apart. A writer
 * builds its keys with worktree and branch, awaits take, and holds the returned Turn while it
 * works; the locks behind the keys live in one table for the whole process. The AsyncGit methods
 * wrap one service call each in a job and await it through run. They take no turn themselves, so
 * the order of writes rests on the caller.
 */
#include "services/git_async.hpp"

#include <algorithm>

namespace orvanta::services {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Created on first use and shared by every call of take, so turns asked for by unrelated callers
// still meet in the same table.
utils::KeyedAsyncMutex<std::string>& write_locks() {
    static utils::KeyedAsyncMutex<std::string> locks;
    return locks;
}

// One text per folder however it is written ("a/b/", "a/./b").
std::string folder_text(const fs::path& path) {
    // Works on the text alone: nothing on disk is read, so links are not resolved and a relative
    // path stays relative.
    fs::path normal = path.lexically_normal();
    // "a/b/" still has an empty last part after normalising, and its parent is "a/b". The root "/"
    // is left as it is.
    while (normal.has_parent_path() && normal.filename().empty() && normal != normal.root_path())
        normal = normal.parent_path();
    return normal.string();
}

}  // namespace

// The leading word keeps worktree keys and branch keys apart even when both name the same folder.
std::string GitWriteTurns::worktree(const fs::path& path) { return "worktree\n" + folder_text(path); }

std::string GitWriteTurns::branch(const fs::path& repo, const std::string& branch) {
    return "branch\n" + folder_text(repo) + "\n" + branch;
}

asio::awaitable<GitWriteTurns::Turn> GitWriteTurns::take(std::vector<std::string> keys) {
    // Sorting fixes the order in which keys are locked and also puts equal ones side by side, as
    // std::unique needs. Without the removal, a key given twice would be asked for again while
    // this coroutine already holds it.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<utils::KeyedAsyncMutex<std::string>::Guard> guards;
    guards.reserve(keys.size());
    for (auto& key : keys) {
        // Guards already taken stay held while the next key is awaited. If a later step throws,
        // the vector lets them go.
        auto guard = co_await write_locks().lock(std::move(key));
        guards.push_back(std::move(guard));
    }
    co_return Turn(std::move(guards));
}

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

// A caller that must not overlap with another write awaits its Turn before this and keeps it until
// the result is back.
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
