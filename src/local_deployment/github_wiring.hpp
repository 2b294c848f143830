#pragma once

// The GitHub service and the pull-request monitor plugged into the deployment's hooks.

#include <chrono>
#include <memory>

#include "deployment/hooks.hpp"
#include "services/github/github_service.hpp"

namespace orvanta::local_deployment {

/// A failure of the GitHub service as the hooks' callers see it.
deployment::GitHubError to_hook_error(const services::github::GitHubServiceError& e);

class GitHubClientWiring final : public deployment::GitHubClient {
public:
    explicit GitHubClientWiring(services::github::GitHubSettings settings) : settings_(std::move(settings)) {}
    boost::asio::awaitable<void> check_token(std::string token) override;
    boost::asio::awaitable<deployment::CreatedPullRequest> create_pr(std::string token, std::string owner,
                                                                     std::string repo,
                                                                     deployment::PullRequestRequest request) override;
    deployment::GitHubError::Kind classify_push_failure(const std::string& git_error) const override;

private:
    services::github::GitHubSettings settings_;
};

class PrMonitorWiring final : public deployment::PrMonitor {
public:
    static constexpr std::chrono::seconds kPeriod{60};
    PrMonitorWiring(boost::asio::any_io_executor executor, services::github::GitHubSettings settings)
        : executor_(std::move(executor)), settings_(std::move(settings)) {}
    void start(db::DatabaseService db, std::shared_ptr<services::config::SharedConfig> config) override;

private:
    boost::asio::any_io_executor executor_;
    services::github::GitHubSettings settings_;
};

}  // namespace orvanta::local_deployment
