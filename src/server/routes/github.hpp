#pragma once

// GitHub's repository listing and the projects created from GitHub repositories.

#include "server/http/router.hpp"
#include "server/records/auth_records.hpp"
#include "server/routes/route_support.hpp"
#include "services/github/github_service.hpp"

namespace orvanta::server::routes {

void mount_github_routes(http::Router& router, LocalDeploymentPtr deployment);

records::RepositoryInfo repository_record(const services::github::RepositoryInfo& repo);

/// The GitHub client for `token`; none when it cannot be made (logged here), which
/// the GitHub routes answer with an empty 500.
std::optional<services::github::GitHubService> github_client(const LocalDeploymentPtr& deployment, const std::string& token);

/// The envelope's message when GitHub refuses the token.
inline constexpr const char* kGitHubTokenInvalidText =
    "GitHub token is invalid or expired. Please re-authenticate with GitHub.";

/// The rule folders and always-included rule files of a project created from GitHub,
/// one per line, comma-separated.
inline constexpr const char* kGitHubProjectRuleFolders =
    ".palvirex/rules,\n.ai/rules,\n.cursor/rules,\n.clinerules,\n.windsurf/rules,\n.continue/rules";
inline constexpr const char* kGitHubProjectAlwaysIncludedRules =
    "CLAUDE.md,\nAGENTS.MD,\nGEMINI.md,\n.github/copilot-instructions.md";

}  // namespace orvanta::server::routes
