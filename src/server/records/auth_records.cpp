#include "server/records/auth_records.hpp"

namespace orvanta::server::records {

Json GitHubServiceErrorCodec::encode(const GitHubServiceError& error) {
    using K = GitHubServiceError::Kind;
    auto with_detail = [&](const char* code) {
        Json out = Json::object();
        out[code] = error.detail;
        return out;
    };
    switch (error.kind) {
    case K::Repository: return with_detail("REPOSITORY");
    case K::PullRequest: return with_detail("PULL_REQUEST");
    case K::Branch: return with_detail("BRANCH");
    case K::TokenInvalid: return Json("TOKEN_INVALID");
    case K::InsufficientPermissions: return Json("INSUFFICIENT_PERMISSIONS");
    case K::RepoNotFoundOrNoAccess: return Json("REPO_NOT_FOUND_OR_NO_ACCESS");
    case K::Client: throw SerializeError("the enum variant GitHubServiceError::Client cannot be serialized");
    case K::GitService: throw SerializeError("the enum variant GitHubServiceError::GitService cannot be serialized");
    }
    throw SerializeError("unknown GitHubServiceError kind");
}

}  // namespace orvanta::server::records
