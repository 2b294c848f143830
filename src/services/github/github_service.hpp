#pragma once

// The client of GitHub's REST API for work done with the user's own token. Every
// user builds a fresh service from the token the configuration yields at that
// moment; nothing of GitHub is cached.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/models/merge.hpp"
#include "services/git.hpp"
#include "services/github/http_client.hpp"

namespace orvanta::services::github {

/// The public GitHub web host; the remote-URL pattern matches it literally.
inline constexpr std::string_view kGitHubHost = "github.com";

/// Where GitHub is reached. The defaults are the real service; the environment
/// variables ORVANTA_GITHUB_API_URL and ORVANTA_GITHUB_WEB_URL replace them.
struct GitHubSettings {
    std::string api_url = "https://api.github.com";
    /// The web host that serves the OAuth device-flow endpoints.
    std::string web_url = "https://github.com";
    /// The first delay of the retry policy; each further one doubles it.
    std::chrono::milliseconds retry_base{1000};
    std::chrono::milliseconds retry_cap{30000};

    /// The defaults with what the environment replaces; read once, by the deployment.
    static GitHubSettings from_environment();
};

/// A failure of the REST client: an error answer from GitHub, or no answer at all.
struct ClientError {
    /// GitHub's status when it answered; none for a transport or decoding failure.
    std::optional<long> status;
    /// GitHub's message, or the transport failure's text.
    std::string message;

    std::string text() const;
};

class GitHubServiceError : public std::runtime_error {
public:
    enum class Kind {
        Client,
        Repository,
        PullRequest,
        Branch,
        TokenInvalid,
        InsufficientPermissions,
        RepoNotFoundOrNoAccess,
        GitService,
    };

    static GitHubServiceError client(ClientError e);
    static GitHubServiceError repository(const std::string& detail) { return {Kind::Repository, detail}; }
    static GitHubServiceError pull_request(const std::string& detail) { return {Kind::PullRequest, detail}; }
    static GitHubServiceError branch(const std::string& detail) { return {Kind::Branch, detail}; }
    static GitHubServiceError token_invalid() { return {Kind::TokenInvalid, {}}; }
    static GitHubServiceError insufficient_permissions() { return {Kind::InsufficientPermissions, {}}; }
    static GitHubServiceError repo_not_found_or_no_access() { return {Kind::RepoNotFoundOrNoAccess, {}}; }
    static GitHubServiceError git_service(const std::string& text) { return {Kind::GitService, text}; }

    /// The client-error conversion: 401 and credential messages are an invalid token,
    /// other 403s insufficient permissions, everything else `Client`.
    static GitHubServiceError from_client(ClientError e);
    /// The git-error conversion used when a push before a pull request fails.
    static GitHubServiceError from_git(const GitServiceError& e);

    Kind kind() const { return kind_; }
    /// The payload of Repository, PullRequest and Branch; the inner text of the others.
    const std::string& detail() const { return detail_; }
    /// The client's own text (the inner error of `Client`).
    bool is_access_error() const;

private:
    GitHubServiceError(Kind kind, std::string detail);
    Kind kind_;
    std::string detail_;
};

/// Owner and name of a repository on GitHub.
struct GitHubRepoInfo {
    std::string owner;
    std::string repo_name;

    /// Throws GitHubServiceError (Repository, "Invalid GitHub URL format: " + url).
    static GitHubRepoInfo from_remote_url(const std::string& url);
};

struct RepositoryInfo {
    std::int64_t id = 0;
    std::string name;
    std::string full_name;
    std::string owner;
    std::optional<std::string> description;
    std::string clone_url;
    std::string ssh_url;
    std::string default_branch;
    bool is_private = false;

    static RepositoryInfo from_github(const nlohmann::json& repo);
};

struct CreatePrRequest {
    std::string title;
    std::optional<std::string> body;
    std::string head_branch;
    std::string base_branch;
};

class GitHubService {
public:
    /// Sends nothing. Throws GitHubServiceError when the client cannot be set up.
    GitHubService(std::string token, GitHubSettings settings);

    /// One GET /user, never retried.
    boost::asio::awaitable<void> check_token() const;
    boost::asio::awaitable<RepositoryInfo> get_repository(GitHubRepoInfo repo) const;
    /// One page of 50 of the user's repositories, most recently updated first.
    boost::asio::awaitable<std::vector<RepositoryInfo>> list_repositories(std::uint8_t page) const;
    /// Opens the pull request. A retry first looks for an open pull request from the
    /// head branch into the base, so that a lost answer to a successful creation
    /// neither duplicates the pull request nor fails while it exists.
    boost::asio::awaitable<db::models::PrInfo> create_pr(GitHubRepoInfo repo, CreatePrRequest request) const;
    boost::asio::awaitable<db::models::PrInfo> update_pr_status(GitHubRepoInfo repo, std::int64_t number) const;

    static db::models::PrInfo map_pull_request(const nlohmann::json& pr);

    /// One authenticated request; the parsed answer of a 2xx, else ClientError thrown
    /// as GitHubServiceError::from_client. Blocking.
    nlohmann::json request(const std::string& method, const std::string& path,
                           const std::optional<nlohmann::ordered_json>& body = std::nullopt) const;

private:
    template <class T>
    boost::asio::awaitable<T> with_retry(std::function<T(int attempt)> attempt) const;

    std::string token_;
    GitHubSettings settings_;
};

}  // namespace orvanta::services::github
