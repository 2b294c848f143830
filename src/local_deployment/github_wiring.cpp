#include "local_deployment/github_wiring.hpp"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "services/github/pr_monitor.hpp"
#include "utils/text.hpp"

namespace orvanta::local_deployment {

namespace asio = boost::asio;
namespace gh = services::github;
using Kind = deployment::GitHubError::Kind;

deployment::GitHubError to_hook_error(const gh::GitHubServiceError& e) {
    switch (e.kind()) {
    case gh::GitHubServiceError::Kind::TokenInvalid: return {Kind::TokenInvalid, e.what()};
    case gh::GitHubServiceError::Kind::InsufficientPermissions: return {Kind::InsufficientPermissions, e.what()};
    case gh::GitHubServiceError::Kind::RepoNotFoundOrNoAccess: return {Kind::RepoNotFoundOrNoAccess, e.what()};
    default: return {Kind::Other, e.what()};
    }
}

asio::awaitable<void> GitHubClientWiring::check_token(std::string token) {
    std::optional<deployment::GitHubError> failure;
    try {
        const gh::GitHubService service(std::move(token), settings_);
        co_await service.check_token();
    } catch (const gh::GitHubServiceError& e) {
        failure = to_hook_error(e);
    }
    if (failure) throw *failure;
}

asio::awaitable<deployment::CreatedPullRequest> GitHubClientWiring::create_pr(std::string token, std::string owner,
                                                                              std::string repo,
                                                                              deployment::PullRequestRequest request) {
    gh::CreatePrRequest pr;
    pr.title = std::move(request.title);
    pr.body = std::move(request.body);
    pr.head_branch = std::move(request.head_branch);
    pr.base_branch = std::move(request.base_branch);
    gh::GitHubRepoInfo info;
    info.owner = std::move(owner);
    info.repo_name = std::move(repo);
    std::optional<deployment::GitHubError> failure;
    deployment::CreatedPullRequest created;
    try {
        const gh::GitHubService service(std::move(token), settings_);
        const auto result = co_await service.create_pr(std::move(info), std::move(pr));
        created.number = result.number;
        created.url = result.url;
    } catch (const gh::GitHubServiceError& e) {
        failure = to_hook_error(e);
    }
    if (failure) throw *failure;
    co_return created;
}

Kind GitHubClientWiring::classify_push_failure(const std::string& git_error) const {
    // The push's text as git printed it; the same reading as for a GitServiceError.
    if (git_error.rfind("authentication failed: ", 0) == 0) return Kind::TokenInvalid;
    if (git_error.rfind("git command failed: ", 0) != 0) return Kind::Other;
    const std::string lower = utils::text::ascii_lower(git_error);
    if (lower.find("the requested url returned error: 403") != std::string::npos) return Kind::InsufficientPermissions;
    if (lower.find("the requested url returned error: 404") != std::string::npos) return Kind::RepoNotFoundOrNoAccess;
    return Kind::Other;
}

void PrMonitorWiring::start(db::DatabaseService db, std::shared_ptr<services::config::SharedConfig> config) {
    auto monitor = std::make_shared<gh::PrMonitorService>(std::move(db), std::move(config),
                                                          std::chrono::milliseconds(kPeriod), settings_);
    auto run = [monitor]() -> asio::awaitable<void> { co_await monitor->start(); };
    asio::co_spawn(executor_, std::move(run), asio::detached);
}

}  // namespace orvanta::local_deployment
