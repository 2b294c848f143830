#pragma once

// The records of sign-in (GitHub device flow, cloud PKCE exchange), of the GitHub
// repository routes and the pull-request error, and of two settings records.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/records/codecs.hpp"
#include "services/config/config.hpp"

namespace orvanta::server::records {

/// The "remote_backend" section of the configuration: both keys left out when unset,
/// so an empty section is written as {}.
using services::config::RemoteBackendConfig;

/// POST /api/auth/initiate.
struct OAuthInitiateRequest {
    /// Becomes a path segment of the sign-in address; any text is passed on.
    std::string flow_type;
    std::string redirect_uri;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<OAuthInitiateRequest>("OAuthInitiateRequest",
                                               j::field("flow_type", &OAuthInitiateRequest::flow_type),
                                               j::field("redirect_uri", &OAuthInitiateRequest::redirect_uri));
    }
};

struct OAuthInitiateResponse {
    std::string url;
    std::string code_verifier;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<OAuthInitiateResponse>("OAuthInitiateResponse", j::field("url", &OAuthInitiateResponse::url),
                                                j::field("code_verifier", &OAuthInitiateResponse::code_verifier));
    }
};

/// POST /api/auth/exchange.
struct OAuthExchangeRequest {
    std::string code;
    std::string code_verifier;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<OAuthExchangeRequest>("OAuthExchangeRequest", j::field("code", &OAuthExchangeRequest::code),
                                               j::field("code_verifier", &OAuthExchangeRequest::code_verifier));
    }
};

/// POST /api/auth/exchange and /api/auth/refresh-tokens.
struct OAuthTokenResponse {
    std::string access_token;
    std::string refresh_token;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<OAuthTokenResponse>("OAuthTokenResponse",
                                             j::field("access_token", &OAuthTokenResponse::access_token),
                                             j::field("refresh_token", &OAuthTokenResponse::refresh_token));
    }
};

/// POST /api/auth/github/device/start. The device code stays on the server.
struct DeviceFlowStartResponse {
    std::string user_code;
    std::string verification_uri;
    std::uint32_t expires_in = 0;
    std::uint32_t interval = 0;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = DeviceFlowStartResponse;
        return j::record<R>("DeviceFlowStartResponse", j::field("user_code", &R::user_code),
                            j::field("verification_uri", &R::verification_uri),
                            j::field("expires_in", &R::expires_in), j::field("interval", &R::interval));
    }
};

/// POST /api/auth/github/device/poll answers one of these strings as its data.
enum class DevicePollStatus { SlowDown, AuthorizationPending, Success };

constexpr auto json_enum(DevicePollStatus*) {
    using S = DevicePollStatus;
    return utils::json::enumeration<S>("DevicePollStatus", {{S::SlowDown, "SLOW_DOWN"},
                                                            {S::AuthorizationPending, "AUTHORIZATION_PENDING"},
                                                            {S::Success, "SUCCESS"}});
}

/// GET /api/auth/github/check answers one of these strings as its data.
enum class TokenCheckStatus { Valid, Invalid };

constexpr auto json_enum(TokenCheckStatus*) {
    using S = TokenCheckStatus;
    return utils::json::enumeration<S>("TokenCheckStatus", {{S::Valid, "VALID"}, {S::Invalid, "INVALID"}});
}

/// One GitHub repository; every key always written.
struct RepositoryInfo {
    std::int64_t id = 0;
    std::string name;
    std::string full_name;
    std::string owner;
    std::optional<std::string> description;
    std::string clone_url;
    std::string ssh_url;
    std::string default_branch;
    bool is_private = false;  ///< key "private"

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = RepositoryInfo;
        return j::record<R>("RepositoryInfo", j::field("id", &R::id), j::field("name", &R::name),
                            j::field("full_name", &R::full_name), j::field("owner", &R::owner),
                            j::field("description", &R::description), j::field("clone_url", &R::clone_url),
                            j::field("ssh_url", &R::ssh_url), j::field("default_branch", &R::default_branch),
                            j::field("private", &R::is_private));
    }
};

/// The GitHub failure as the pull-request route puts it into "error_data": the kinds
/// with a detail as {"REPOSITORY": detail} and so on, the others as a bare code.
/// Client and GitService have no JSON form: writing them throws SerializeError.
struct GitHubServiceError {
    enum class Kind {
        Repository,
        PullRequest,
        Branch,
        TokenInvalid,
        InsufficientPermissions,
        RepoNotFoundOrNoAccess,
        Client,
        GitService,
    };

    Kind kind = Kind::TokenInvalid;
    /// The text of Repository, PullRequest and Branch (and the inner error's text of
    /// Client and GitService).
    std::string detail;
};

struct GitHubServiceErrorCodec {
    static Json encode(const GitHubServiceError& error);
};
inline GitHubServiceErrorCodec json_codec(GitHubServiceError*) {
    return {};
}

/// One address of GitHub's e-mail list; GitHub's other keys are ignored.
struct GitHubEmailEntry {
    std::string email;
    bool primary = false;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<GitHubEmailEntry>("GitHubEmailEntry", j::field("email", &GitHubEmailEntry::email),
                                           j::field("primary", &GitHubEmailEntry::primary));
    }
};

/// One model that kivcli offers.
struct KivCliModel {
    std::string id;
    std::string name;
    std::string provider;
    /// Left out when none; an empty list is written as [].
    std::optional<std::vector<std::string>> capabilities;
    double multiplier = 0;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<KivCliModel>("KivCliModel", j::field("id", &KivCliModel::id),
                                      j::field("name", &KivCliModel::name),
                                      j::field("provider", &KivCliModel::provider),
                                      j::field("capabilities", &KivCliModel::capabilities).skip_if_none(),
                                      j::field("multiplier", &KivCliModel::multiplier));
    }
};

/// GET /api/agent-setup/kiv-cli-models, and the document the agent prints.
struct KivCliModelsResponse {
    std::vector<KivCliModel> models;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<KivCliModelsResponse>("KivCliModelsResponse",
                                               j::field("models", &KivCliModelsResponse::models));
    }
};

}  // namespace orvanta::server::records
