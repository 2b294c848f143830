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
    boost::asio::awaitable<void> check_token(std::string token) override;
    boost::asio::awaitable<deployment::CreatedPullRequest> create_pr(std::string token, std::string owner,
                                                                     std::string repo,
                                                                     deployment::PullRequestRequest request) override;
    deployment::GitHubError::Kind classify_push_failure(const std::string& git_error) const override;
};

class PrMonitorWiring final : public deployment::PrMonitor {
public:
    static constexpr std::chrono::seconds kPeriod{60};
    explicit PrMonitorWiring(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
    void start(db::DatabaseService db, std::shared_ptr<services::config::SharedConfig> config) override;

private:
    boost::asio::any_io_executor executor_;
};

}  // namespace orvanta::local_deployment
