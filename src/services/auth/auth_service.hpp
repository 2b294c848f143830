#pragma once

// GitHub sign-in by the OAuth device flow: GitHub never calls back into the local
// server; the web application polls until GitHub hands out a token.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "services/github/github_service.hpp"

namespace orvanta::services::auth {

/// The OAuth application's client identifier.
inline constexpr std::string_view kGitHubClientId = "Ov23liOrvantaDevFlow";

struct DeviceFlowCodes {
    std::string device_code;
    std::string user_code;
    std::string verification_uri;
    std::uint64_t expires_in = 0;
    std::uint64_t interval = 0;
};

struct DeviceFlowStart {
    std::string user_code;
    std::string verification_uri;
    std::uint64_t expires_in = 0;
    std::uint64_t interval = 0;
};

struct GitHubLoginInfo {
    std::string username;
    std::optional<std::string> primary_email;
    std::string token;
};

class AuthError : public std::runtime_error {
public:
    enum class Kind { GitHubClient, DeviceFlowNotStarted, Pending, Other };
    enum class PendingKind { SlowDown, AuthorizationPending };

    static AuthError github_client(const std::string& text) { return {Kind::GitHubClient, text}; }
    static AuthError not_started() { return {Kind::DeviceFlowNotStarted, "Device flow not started"}; }
    static AuthError pending(PendingKind p) {
        AuthError e(Kind::Pending, "Device flow pending");
        e.pending_ = p;
        return e;
    }
    static AuthError other(const std::string& text) { return {Kind::Other, text}; }

    Kind kind() const { return kind_; }
    PendingKind pending_kind() const { return pending_; }

private:
    AuthError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
    PendingKind pending_ = PendingKind::AuthorizationPending;
};

/// Cheap to copy; all copies share the one pending flow of the process.
class AuthService {
public:
    /// Without settings of its own, every call takes the settings in force.
    explicit AuthService(github::GitHubSettings settings);

    /// Asks GitHub for a device code and keeps it as the pending flow. Throws AuthError.
    boost::asio::awaitable<DeviceFlowStart> device_start() const;
    /// Asks GitHub once about the pending flow. Throws AuthError (Pending while the
    /// user has not finished).
    boost::asio::awaitable<GitHubLoginInfo> device_poll() const;

private:
    struct Pending {
        mutable std::shared_mutex mutex;
        std::optional<DeviceFlowCodes> codes;
    };
    const github::GitHubSettings& settings() const { return settings_; }
    github::GitHubSettings settings_;
    std::shared_ptr<Pending> pending_;
};

}  // namespace orvanta::services::auth
