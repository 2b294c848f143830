// The GitHub service's pure parts: how failures are classified, how remote URLs
// are read and how a pull request becomes the merge model's record.

#include <gtest/gtest.h>

#include "services/github/github_service.hpp"

namespace orvanta::services::github {
namespace {

using Kind = GitHubServiceError::Kind;

// Each row pairs a status and message with the kind they must give. Neither field decides alone:
// 403 yields TokenInvalid with "Bad credentials" in either letter case, but
// InsufficientPermissions with "Resource not accessible by integration". A 422 becomes
// TokenInvalid through its "token expired" text, and a missing status falls back to Client.
TEST(GitHubServiceErrorTest, ClientFailuresAreClassifiedByStatusAndMessage) {
    const struct {
        std::optional<long> status;
        const char* message;
        Kind kind;
    } cases[] = {
        {401, "whatever", Kind::TokenInvalid},
        {403, "Bad credentials", Kind::TokenInvalid},
        {403, "BAD CREDENTIALS", Kind::TokenInvalid},
        {422, "token expired", Kind::TokenInvalid},
        {403, "Resource not accessible by integration", Kind::InsufficientPermissions},
        {404, "Not Found", Kind::Client},
        {500, "boom", Kind::Client},
        {std::nullopt, "connection refused", Kind::Client},
    };
    for (const auto& c : cases) {
        const auto e = GitHubServiceError::from_client({c.status, c.message});
        // The message is streamed because the loop shares one assertion, so a failure has to name
        // its row.
        EXPECT_EQ(e.kind(), c.kind) << c.message;
    }
    EXPECT_STREQ(GitHubServiceError::token_invalid().what(), "GitHub token is invalid or expired.");
    EXPECT_STREQ(GitHubServiceError::branch("x").what(), "Branch error: x");
    EXPECT_TRUE(GitHubServiceError::repo_not_found_or_no_access().is_access_error());
    EXPECT_FALSE(GitHubServiceError::repository("x").is_access_error());
}

TEST(GitHubRepoInfoTest, RemoteUrlsOfEveryFormGiveOwnerAndName) {
    // The forms cover scp style, https with and without ".git", a trailing slash, a deeper path
    // such as /pull/7 that must be dropped, and an ssh scheme.
    for (const char* url : {"git@github.com:octo/demo.git", "https://github.com/octo/demo",
                            "https://github.com/octo/demo/", "https://github.com/octo/demo/pull/7",
                            "ssh://git@github.com/octo/demo.git"}) {
        const auto info = GitHubRepoInfo::from_remote_url(url);
        EXPECT_EQ(info.owner, "octo") << url;
        EXPECT_EQ(info.repo_name, "demo") << url;
    }
    // Only the final ".git" may be cut. The name itself contains ".git" inside ".github", so
    // cutting at the first match would leave "a".
    EXPECT_EQ(GitHubRepoInfo::from_remote_url("https://github.com/o/a.github.io.git").repo_name, "a.github.io");
    // A remote is text an agent can set: a long one costs one pass, not a frame a character.
    const std::string long_name(100000, 'd');
    EXPECT_EQ(GitHubRepoInfo::from_remote_url("https://github.com/octo/" + long_name + ".git").repo_name, long_name);
    // The second URL differs from an accepted one only in the capitals of its host, so the host is
    // matched with regard to case.
    for (const char* url : {"https://gitlab.com/octo/demo.git", "https://GitHub.com/octo/demo"}) {
        try {
            (void)GitHubRepoInfo::from_remote_url(url);
            // Reached only when nothing was thrown; without it a wrongly accepted URL would pass
            // unnoticed.
            ADD_FAILURE() << url;
        } catch (const GitHubServiceError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Repository error: Invalid GitHub URL format: ") + url);
        }
    }
}

TEST(GitHubServiceTest, PullRequestsMapToTheirStateAndGitHubsMergeTime) {
    using db::models::MergeStatus;
    const auto open = GitHubService::map_pull_request(
        nlohmann::json::parse(R"({"number":3,"html_url":"https://github.com/o/r/pull/3","state":"open"})"));
    EXPECT_EQ(open.status, MergeStatus::Open);
    EXPECT_EQ(open.url, "https://github.com/o/r/pull/3");
    // With html_url absent the url becomes an empty string, and with merged_at absent the time
    // stays unset.
    const auto closed = GitHubService::map_pull_request(nlohmann::json::parse(R"({"number":3,"state":"closed"})"));
    EXPECT_EQ(closed.status, MergeStatus::Closed);
    EXPECT_FALSE(closed.merged_at);
    EXPECT_EQ(closed.url, "");
    // The state is "closed" here too, so merged_at is what turns Closed into Merged.
    const auto merged = GitHubService::map_pull_request(nlohmann::json::parse(
        R"({"number":3,"state":"closed","merged_at":"2026-01-02T03:04:05Z","merge_commit_sha":"abc"})"));
    EXPECT_EQ(merged.status, MergeStatus::Merged);
    // ASSERT ends the test here, because the next line dereferences the optional.
    ASSERT_TRUE(merged.merged_at);
    EXPECT_EQ(*merged.merged_at, *utils::DateTime::parse_rfc3339("2026-01-02T03:04:05Z"));
    EXPECT_EQ(merged.merge_commit_sha, "abc");
    // A pull request without a state is mapped to Unknown rather than refused.
    EXPECT_EQ(GitHubService::map_pull_request(nlohmann::json::parse(R"({"number":3})")).status, MergeStatus::Unknown);
}

TEST(RepositoryInfoTest, MissingKeysTakeTheirDefaults) {
    // Only id and name are given: owner falls back to an empty string, description to no value,
    // the branch to "main" and the private flag to false.
    const auto r = RepositoryInfo::from_github(nlohmann::json::parse(R"({"id":9,"name":"demo"})"));
    EXPECT_EQ(r.id, 9);
    EXPECT_EQ(r.owner, "");
    EXPECT_FALSE(r.description);
    EXPECT_EQ(r.default_branch, "main");
    EXPECT_FALSE(r.is_private);
}

}  // namespace
}  // namespace orvanta::services::github
