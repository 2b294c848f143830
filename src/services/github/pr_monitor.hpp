#pragma once

// Follows the pull requests opened for chats and still recorded as open; a merged
// one marks its chat's task done.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/database_service.hpp"
#include "db/models/merge.hpp"
#include "services/config/config.hpp"
#include "services/github/github_service.hpp"

namespace orvanta::services::github {

class PrMonitorError : public std::runtime_error {
public:
    enum class Kind { NoGitHubToken, GitHubFailure, Database };
    PrMonitorError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    static PrMonitorError no_token() { return {Kind::NoGitHubToken, "No GitHub token configured"}; }
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

class PrMonitorService {
public:
    PrMonitorService(db::DatabaseService db, std::shared_ptr<config::SharedConfig> config,
                     std::chrono::milliseconds period, GitHubSettings settings);

    /// Runs a pass at once and then once per period, for ever; passes never overlap.
    boost::asio::awaitable<void> start();
    /// One pass over the open pull-request merges, newest first. Throws PrMonitorError
    /// (Database) when they cannot be read.
    boost::asio::awaitable<void> check_all_open_prs();
    /// Checks one pull request and records a new state. Throws PrMonitorError.
    boost::asio::awaitable<void> check_pr_status(db::models::PrMerge merge);

    /// A pull request that keeps failing is skipped for a growing number of passes,
    /// up to this many.
    static constexpr std::uint64_t kMaxSkippedPasses = 60;

private:
    struct Backoff {
        std::uint32_t failures = 0;
        std::uint64_t next_pass = 0;
        std::string last_error;
    };

    db::DatabaseService db_;
    std::shared_ptr<config::SharedConfig> config_;
    std::chrono::milliseconds period_;
    GitHubSettings settings_;
    std::uint64_t pass_ = 0;
    bool token_missing_reported_ = false;
    std::map<std::string, Backoff> backoff_;  ///< by merge id
};

}  // namespace orvanta::services::github
