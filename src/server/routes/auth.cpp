/*
 * Signs the user in to GitHub by device flow and to the cloud account by PKCE code exchange, and
 * keeps the resulting tokens in the configuration. Network calls to the cloud and configuration
 * saves go through spawn_blocking, so coroutines do not wait on them in place. The cloud flow
 * starts with initiate, which hands the client a verifier and a sign-in address; the client sends
 * that verifier back with the code to exchange. Refreshing later replaces both stored tokens, and
 * signing out clears them.
 */
#include "server/routes/auth.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/records/auth_records.hpp"
#include "services/auth/auth_service.hpp"
#include "services/github/github_service.hpp"
#include "services/github/http_client.hpp"
#include "utils/base64.hpp"
#include "utils/blocking.hpp"

namespace orvanta::server::routes {
namespace {

namespace asio = boost::asio;
namespace json = utils::json;
namespace gh = services::github;
using services::auth::AuthError;

// The bytes of a digest or a random buffer in unpadded base64url.
std::string base64url(const unsigned char* data, std::size_t size) {
    // The size is passed explicitly because the bytes are raw binary and may contain zeros, which
    // would cut short a view built from a plain pointer.
    return utils::base64::encode_url(std::string_view(reinterpret_cast<const char*>(data), size));
}

ApiError deployment_error(const std::string& text) {
    return ApiError::wrapped(ApiError::Kind::Deployment, "DeploymentError", text);
}

// GitHub device flow

asio::awaitable<http::Response> device_start(const LocalDeploymentPtr& deployment, http::Request&) {
    const services::auth::DeviceFlowStart started = co_await deployment->auth().device_start();
    records::DeviceFlowStartResponse out;
    out.user_code = started.user_code;
    out.verification_uri = started.verification_uri;
    out.expires_in = static_cast<std::uint32_t>(started.expires_in);
    out.interval = static_cast<std::uint32_t>(started.interval);
    co_return json_ok(json::to_json(out));
}

// One poll of the device flow. While the user has not yet confirmed, the service reports this as
// an AuthError of kind Pending, which becomes an ordinary 200 status so that the client keeps
// polling. Other AuthErrors are thrown on, and nothing is stored unless the login succeeded.
asio::awaitable<http::Response> device_poll(const LocalDeploymentPtr& deployment, http::Request&) {
    std::optional<AuthError> failure;
    services::auth::GitHubLoginInfo login;
    try {
        login = co_await deployment->auth().device_poll();
    } catch (const AuthError& e) {
        failure = e;
    }
    if (failure) {
        if (failure->kind() == AuthError::Kind::Pending) {
            auto status = records::DevicePollStatus::AuthorizationPending;
            // SlowDown is a variant of pending: the client should go on polling, but less often.
            if (failure->pending_kind() == AuthError::PendingKind::SlowDown) status = records::DevicePollStatus::SlowDown;
            co_return json_ok(json::to_json(status));
        }
        throw *failure;
    }
    auto config = deployment->config();
    // Captures config and login by value because the closure is moved into spawn_blocking and must
    // not depend on this frame. The user name, email and token are set in one apply_and_save call,
    // so they are changed together.
    auto store = [config, login]() {
        return config->apply_and_save([&](services::config::Config& c) {
            c.github.username = login.username;
            c.github.primary_email = login.primary_email;
            c.github.oauth_token = login.token;
        });
    };
    // A save error comes back as a value and is thrown here, before the analytics event, so a
    // login that could not be saved is not counted as one.
    if (auto error = co_await utils::spawn_blocking(std::move(store))) throw *error;
    json::Json properties = json::Json::object();
    properties["github_username"] = login.username;
    deployment->hooks().analytics->track("github_login", std::move(properties));
    co_return json_ok(json::to_json(records::DevicePollStatus::Success));
}

// Without a stored token the answer is Invalid straight away and GitHub is not asked. Otherwise
// GitHub decides: a TokenInvalid error gives Invalid too, while other service errors are thrown,
// so that an outage, say, is not reported as a bad token.
asio::awaitable<http::Response> github_check_token(const LocalDeploymentPtr& deployment, http::Request&) {
    const auto token = deployment->config()->read([](const services::config::Config& c) { return c.github.token(); });
    if (!token) co_return json_ok(json::to_json(records::TokenCheckStatus::Invalid));
    std::optional<gh::GitHubServiceError> failure;
    try {
        const gh::GitHubService service(*token, deployment->github_settings());
        co_await service.check_token();
    } catch (const gh::GitHubServiceError& e) {
        failure = e;
    }
    if (!failure) co_return json_ok(json::to_json(records::TokenCheckStatus::Valid));
    if (failure->kind() == gh::GitHubServiceError::Kind::TokenInvalid)
        co_return json_ok(json::to_json(records::TokenCheckStatus::Invalid));
    throw *failure;
}

// Cloud account

std::string new_code_verifier() {
    // 32 random bytes become 43 base64url characters (256 bits at 6 bits each, rounded up), which
    // is the shortest verifier PKCE accepts. A smaller buffer would give one that is too short.
    std::array<unsigned char, 32> bytes{};
    // RAND_bytes returns 1 on success alone. With any other result the buffer must not be used,
    // because it could still hold the zeros it was initialised with.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw deployment_error("Failed to generate a code verifier");
    return base64url(bytes.data(), bytes.size());
}

std::string cloud_auth_url(const LocalDeploymentPtr& deployment) {
    return deployment->config()->read([](const services::config::Config& c) { return c.cloud.auth_url; });
}

asio::awaitable<http::Response> initiate(const LocalDeploymentPtr& deployment, http::Request& request) {
    const auto body = read_json_body<records::OAuthInitiateRequest>(request);
    records::OAuthInitiateResponse out;
    // The verifier goes back to the client and is not kept here; the client has to present it
    // again in the exchange. The sign-in address carries just its hash.
    out.code_verifier = new_code_verifier();
    out.url = cloud_sign_in_url(cloud_auth_url(deployment), body.flow_type, generate_code_challenge(out.code_verifier),
                                body.redirect_uri);
    co_return json_ok(json::to_json(out));
}

/// One POST to the cloud's authentication service. Blocking; throws TransportError.
gh::HttpAnswer cloud_post(const std::string& url, const nlohmann::json& body) {
    gh::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = {"Content-Type: application/json", "Accept: application/json"};
    req.body = body.dump();
    req.timeout = std::chrono::seconds(30);
    return gh::perform(req);
}

// Gives the member only if the value is an object and the member is a string. A null or a number
// counts as missing, so callers can report a malformed answer in their own words instead of
// hitting a JSON type error.
std::optional<std::string> string_member(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

/// The answer of the exchange and the refresh: the tokens stay in the configuration,
/// so the keys are there for the web application but carry no token.
http::Response tokens_stored() {
    const records::OAuthTokenResponse out;
    return json_ok(json::to_json(out));
}

asio::awaitable<http::Response> exchange(const LocalDeploymentPtr& deployment, http::Request& request) {
    const auto body = read_json_body<records::OAuthExchangeRequest>(request);
    const std::string url = cloud_auth_url(deployment) + "/api/oauth/token";
    // Does the request and the checking of the answer in one blocking job. Both tokens must be
    // present before the pair is returned, so an incomplete answer throws and leaves the
    // configuration as it was.
    auto call = [url, body]() -> std::pair<std::string, std::string> {
        nlohmann::json payload = nlohmann::json::object();
        payload["code"] = body.code;
        payload["codeVerifier"] = body.code_verifier;
        gh::HttpAnswer answer;
        try {
            answer = cloud_post(url, payload);
        } catch (const gh::TransportError& e) {
            throw deployment_error(std::string("Failed to exchange code: ") + e.what());
        }
        // Checked before parsing, since an error page need not be JSON; its body goes into the
        // error text as it came.
        if (answer.status < 200 || answer.status > 299) throw deployment_error("Token exchange failed: " + answer.body);
        nlohmann::json parsed_answer;
        try {
            parsed_answer = nlohmann::json::parse(answer.body);
        } catch (const nlohmann::json::exception& e) {
            throw deployment_error(std::string("Failed to parse token response: ") + e.what());
        }
        auto access = string_member(parsed_answer, "access_token");
        if (!access) throw deployment_error("Missing access_token in response");
        auto refresh = string_member(parsed_answer, "refresh_token");
        if (!refresh) throw deployment_error("Missing refresh_token in response");
        return {std::move(*access), std::move(*refresh)};
    };
    auto tokens = co_await utils::spawn_blocking(std::move(call));
    auto config = deployment->config();
    auto store = [config, tokens]() {
        return config->apply_and_save([&](services::config::Config& c) { c.cloud.set_tokens(tokens.first, tokens.second); });
    };
    if (auto error = co_await utils::spawn_blocking(std::move(store))) throw *error;
    // Reached only once the new tokens have been saved, so a failed save leaves the analytics
    // identity and the Sentry scope as they were.
    deployment->hooks().analytics->identify(utils::json::Json::object());
    co_await deployment->set_sentry_user_scope();
    co_return tokens_stored();
}

// Puts a status into words. The tests cover separate codes, so at most one replaces the default:
// 401 gives "Authorization error: 401" and then the reason phrase, 504 gives "Request timeout:
// 504", and 500 keeps "Token refresh failed: 500".
std::string refresh_failure_text(long status) {
    std::string text = "Token refresh failed";
    if (status == 401 || status == 403) text = "Authorization error";
    if (status == 408 || status == 504) text = "Request timeout";
    return text + ": " + std::to_string(status) + " " + gh::reason_phrase(status);
}

asio::awaitable<http::Response> refresh_tokens(const LocalDeploymentPtr& deployment, http::Request&) {
    // Token and address are taken in a single read so that they belong to the same state of the
    // configuration. The token is copied into a string of its own, which stays valid after the
    // read has ended.
    const auto [refresh, auth_url] = deployment->config()->read([](const services::config::Config& c) {
        std::optional<std::string> token;
        if (auto t = c.cloud.get_refresh_token()) token = std::string(*t);
        return std::pair(token, c.cloud.auth_url);
    });
    if (!refresh) throw deployment_error("No refresh token available");
    const std::string url = auth_url + "/refresh_token";
    const std::string refresh_token = *refresh;
    auto call = [url, refresh_token]() -> std::pair<std::string, std::string> {
        nlohmann::json payload = nlohmann::json::object();
        payload["refreshToken"] = refresh_token;
        gh::HttpAnswer answer;
        try {
            answer = cloud_post(url, payload);
        } catch (const gh::TransportError& e) {
            throw deployment_error(std::string("Failed to refresh token: ") + e.what());
        }
        if (answer.status < 200 || answer.status > 299) throw deployment_error(refresh_failure_text(answer.status));
        nlohmann::json parsed_answer;
        try {
            parsed_answer = nlohmann::json::parse(answer.body);
        } catch (const nlohmann::json::exception& e) {
            throw deployment_error(std::string("Failed to parse refresh response: ") + e.what());
        }
        // This endpoint names its fields in camel case, unlike the exchange, which reads
        // access_token and refresh_token. The two parsers cannot share their key names.
        auto access = string_member(parsed_answer, "accessToken");
        if (!access) throw deployment_error("Invalid refresh token response: access token is missing");
        // A new refresh token is required as well. The old one is not carried over when the answer
        // lacks it; the request fails and the stored pair stays unchanged.
        auto next = string_member(parsed_answer, "refreshToken");
        if (!next) throw deployment_error("Invalid refresh token response: refresh token is missing");
        return {std::move(*access), std::move(*next)};
    };
    auto tokens = co_await utils::spawn_blocking(std::move(call));
    auto config = deployment->config();
    auto store = [config, tokens]() -> std::optional<services::config::ConfigError> {
        services::config::Config copy;
        // Sets the pair in memory and copies the whole configuration in the same write, so the
        // file gets exactly the state that includes these tokens. The file is written after the
        // callback has ended. If that fails, the request reports the error while the running
        // server already uses the new pair.
        config->write([&](services::config::Config& c) {
            c.cloud.set_tokens(tokens.first, tokens.second);
            copy = c;
        });
        try {
            services::config::save_config_to_file(copy, config->path());
        } catch (const services::config::ConfigError& e) {
            return e;
        }
        return std::nullopt;
    };
    if (auto error = co_await utils::spawn_blocking(std::move(store))) throw *error;
    co_return tokens_stored();
}

asio::awaitable<http::Response> sign_out(const LocalDeploymentPtr& deployment, http::Request&) {
    auto config = deployment->config();
    // Clears and saves in one step. If saving fails the error is thrown, and the user's analytics
    // identity and Sentry scope are left alone.
    auto clear = [config]() {
        return config->apply_and_save([](services::config::Config& c) { c.cloud.clear_tokens(); });
    };
    if (auto error = co_await utils::spawn_blocking(std::move(clear))) throw *error;
    // Later events must no longer carry the user who signed out.
    deployment->hooks().analytics->identify(utils::json::Json::object());
    co_await deployment->set_sentry_user_scope();
    co_return json_ok("Signed out successfully");
}

}  // namespace

std::string generate_code_challenge(std::string_view verifier) {
    // The hash covers the verifier's characters as the client holds them, not the random bytes
    // they were encoded from. The cloud can only recompute it from that text, so hashing the bytes
    // would make the exchange fail.
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    return base64url(digest.data(), digest.size());
}

std::string cloud_sign_in_url(const std::string& auth_url, const std::string& flow_type, const std::string& challenge,
                              const std::string& redirect_uri) {
    // The challenge is inserted without encoding because unpadded base64url uses only letters,
    // digits, "-" and "_", which need none in a query. A challenge in ordinary base64 could
    // contain "+" or "/" and would break this.
    return auth_url + "/extension/" + gh::url_encode(flow_type) + "?code_challenge=" + challenge +
           "&redirect_uri=" + gh::url_encode(redirect_uri);
}

void mount_auth_routes(http::Router& router, LocalDeploymentPtr deployment) {
    // Binds the deployment to each handler, so the handlers can be plain functions that take it as
    // their first argument.
    const auto with = bound_to(deployment);
    const RouteRow<NoLoader> rows[] = {
        {"POST", "/api/auth/github/device/start", with(&device_start)},
        {"POST", "/api/auth/github/device/poll", with(&device_poll)},
        {"GET", "/api/auth/github/check", with(&github_check_token)},
        {"POST", "/api/auth/initiate", with(&initiate)},
        {"POST", "/api/auth/exchange", with(&exchange)},
        {"POST", "/api/auth/refresh-tokens", with(&refresh_tokens)},
        {"POST", "/api/auth/sign-out", with(&sign_out)},
    };
    mount_table(router, rows);
}

}  // namespace orvanta::server::routes
