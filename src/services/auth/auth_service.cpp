/*
 * Signs a user in to GitHub through two coroutines that share one pending flow. device_start()
 * fetches the codes and stores them in pending_; device_poll() copies them, asks once for the
 * token and then uses that token to look up the login name and primary email, so a start has to
 * succeed before a poll can. The HTTP work runs as jobs on the blocking pool, while the mutex is
 * taken in the coroutine and held just long enough to copy the codes.
 */
#include "services/auth/auth_service.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "utils/blocking.hpp"
#include "utils/log.hpp"

namespace orvanta::services::auth {
namespace {

namespace asio = boost::asio;

auto log() { return utils::logger("services::auth::auth_service"); }

std::string trimmed(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

/// A POST to one of GitHub's OAuth endpoints; the parsed answer of a 2xx. Throws
/// std::runtime_error with the client's text.
nlohmann::json oauth_post(const github::GitHubSettings& settings, const std::string& path, const nlohmann::json& body) {
    github::HttpRequest req;
    req.method = "POST";
    req.url = trimmed(settings.web_url) + path;
    req.headers = {"Accept: application/json", "Content-Type: application/json", "User-Agent: orvanta-app"};
    req.body = body.dump();
    req.timeout = std::chrono::seconds(60);
    github::HttpAnswer answer;
    try {
        answer = github::perform(req);
    } catch (const github::TransportError& e) {
        throw std::runtime_error(e.what());
    }
    // The body of a non-2xx answer is not looked at, so device_poll() can recognise
    // "authorization_pending" only when it comes with a 2xx status.
    if (answer.status < 200 || answer.status > 299) {
        throw std::runtime_error("GitHub answered " + std::to_string(answer.status) + " " +
                                 github::reason_phrase(answer.status));
    }
    // With exceptions turned off, bad JSON comes back as a discarded value, so it ends in the same
    // error as valid JSON that is not an object. Callers can then use at(), contains() and value()
    // without checking the type first.
    auto parsed = nlohmann::json::parse(answer.body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) throw std::runtime_error("error decoding GitHub's answer");
    return parsed;
}

}  // namespace

AuthService::AuthService(github::GitHubSettings settings)
    : settings_(std::move(settings)), pending_(std::make_shared<Pending>()) {}

asio::awaitable<DeviceFlowStart> AuthService::device_start() const {
    const auto settings = this->settings();
    // The job owns a copy of the settings, so it reads nothing from this object while it runs on
    // the pool.
    auto request = [settings]() -> DeviceFlowCodes {
        nlohmann::json body = nlohmann::json::object();
        body["client_id"] = std::string(kGitHubClientId);
        body["scope"] = "user:email,repo";
        nlohmann::json answer;
        try {
            answer = oauth_post(settings, "/login/device/code", body);
            DeviceFlowCodes codes;
            // at() throws on a missing key and get() on a wrong type, so an incomplete answer
            // never becomes the pending flow.
            codes.device_code = answer.at("device_code").get<std::string>();
            codes.user_code = answer.at("user_code").get<std::string>();
            codes.verification_uri = answer.at("verification_uri").get<std::string>();
            codes.expires_in = answer.at("expires_in").get<std::uint64_t>();
            codes.interval = answer.at("interval").get<std::uint64_t>();
            return codes;
        } catch (const nlohmann::json::exception& e) {
            // The JSON library's exceptions do not derive from std::runtime_error, so they need
            // this handler beside the one for oauth_post().
            throw AuthError::github_client(std::string("error decoding GitHub's answer: ") + e.what());
        } catch (const std::runtime_error& e) {
            throw AuthError::github_client(e.what());
        }
    };
    const DeviceFlowCodes codes = co_await utils::spawn_blocking(std::move(request));
    {
        // Locked after the wait, so no lock is held during the request. A second start replaces
        // the codes of the first; when two overlap, the one that finishes last stays.
        std::unique_lock lock(pending_->mutex);
        pending_->codes = codes;
    }
    // The device code is left out of the reply: the caller gets what the user needs, and
    // device_poll() takes the code from pending_.
    co_return DeviceFlowStart{codes.user_code, codes.verification_uri, codes.expires_in, codes.interval};
}

asio::awaitable<GitHubLoginInfo> AuthService::device_poll() const {
    std::optional<DeviceFlowCodes> codes;
    {
        // Copies the codes and lets go of the lock before the request. They stay stored after a
        // poll, so the next poll sends the same device code until another start replaces it.
        std::shared_lock lock(pending_->mutex);
        codes = pending_->codes;
    }
    if (!codes) throw AuthError::not_started();
    const auto settings = this->settings();
    auto poll = [settings, device_code = codes->device_code]() -> GitHubLoginInfo {
        nlohmann::json body = nlohmann::json::object();
        body["client_id"] = std::string(kGitHubClientId);
        body["device_code"] = device_code;
        body["grant_type"] = "urn:ietf:params:oauth:grant-type:device_code";
        // Declared outside the try block because the two stages report failures differently: those
        // of the token request become Other, those of the user lookups GitHubClient.
        std::string token;
        try {
            const auto answer = oauth_post(settings, "/login/oauth/access_token", body);
            if (answer.contains("access_token") && answer.contains("token_type") && answer.contains("scope") &&
                answer["access_token"].is_string()) {
                token = answer["access_token"].get<std::string>();
            } else if (answer.value("error", "") == "authorization_pending") {
                throw AuthError::pending(AuthError::PendingKind::AuthorizationPending);
            } else if (answer.value("error", "") == "slow_down") {
                throw AuthError::pending(AuthError::PendingKind::SlowDown);
            } else {
                throw std::runtime_error("GitHub refused the device code: " + answer.value("error", std::string("?")));
            }
        } catch (const AuthError&) {
            // AuthError is itself a std::exception. Without this handler the next one would catch
            // the two pending cases and report them as a failed authorization, and the caller
            // would stop polling.
            throw;
        } catch (const std::exception& e) {
            // The text names GitHub's error code only, never a token.
            log()->error("GitHub device flow error: {}", e.what());
            throw AuthError::other("Authorization failed. Please try again.");
        }
        GitHubLoginInfo info;
        info.token = token;
        try {
            github::GitHubService service(token, settings);
            const auto user = service.request("GET", "/user");
            info.username = user.at("login").get<std::string>();
            const auto emails = service.request("GET", "/user/emails");
            // Thrown as the service's own error type so that the handler below turns it into the
            // same AuthError as a failed request.
            if (!emails.is_array()) throw github::GitHubServiceError::client({std::nullopt, "error decoding GitHub's answer"});
            // Takes the first entry marked primary that has a text address. Without one,
            // primary_email stays empty and the login still succeeds.
            for (const auto& entry : emails) {
                if (entry.is_object() && entry.value("primary", false) && entry.contains("email") &&
                    entry["email"].is_string()) {
                    info.primary_email = entry["email"].get<std::string>();
                    break;
                }
            }
        } catch (const nlohmann::json::exception& e) {
            throw AuthError::github_client(std::string("error decoding GitHub's answer: ") + e.what());
        } catch (const github::GitHubServiceError& e) {
            throw AuthError::github_client(e.what());
        }
        return info;
    };
    co_return co_await utils::spawn_blocking(std::move(poll));
}

}  // namespace orvanta::services::auth
