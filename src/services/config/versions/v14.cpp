/*
 * Reads a configuration text as a v14 record, falling back to v13 with conversion and then to the
 * defaults, and manages the cloud tokens held in that record. Config::from drives the fallback: a
 * decode error or a different version string leads to the v13 read, and an error there is logged
 * with string values cut out before the defaults are returned. The token methods share one rule,
 * is_dev(), which picks the slot pair from the current auth_url.
 */
#include "services/config/versions/v14.hpp"

#include "services/config/versions/v16.hpp"
#include "utils/log.hpp"

// The cloud addresses are settings of the build; an unset one leaves sign-in unusable
// rather than pointing at a service nobody chose.
#ifndef ORVANTA_CLOUD_AUTH_URL
#define ORVANTA_CLOUD_AUTH_URL ""
#endif
#ifndef ORVANTA_CLOUD_API_URL
#define ORVANTA_CLOUD_API_URL ""
#endif

namespace orvanta::services::config::versions::v14 {

namespace json = utils::json;

// A build that sets the macro has to supply a quoted string literal, quotes included, because its
// expansion is returned as a std::string.
std::string default_auth_url() {
    return ORVANTA_CLOUD_AUTH_URL;
}

std::string default_api_url() {
    return ORVANTA_CLOUD_API_URL;
}

// Since the answer follows auth_url, changing that address switches the active pair without moving
// tokens: those stored before stay in the other pair.
bool CloudConfig::is_dev() const {
    return auth_url.find("dev.") != std::string::npos;
}

void CloudConfig::set_tokens(std::string access, std::string refresh) {
    if (is_dev()) {
        dev_access_token = std::move(access);
        dev_refresh_token = std::move(refresh);
    } else {
        access_token = std::move(access);
        refresh_token = std::move(refresh);
    }
}

void CloudConfig::clear_tokens() {
    if (is_dev()) {
        dev_access_token.reset();
        dev_refresh_token.reset();
    } else {
        access_token.reset();
        refresh_token.reset();
    }
}

std::optional<std::string_view> CloudConfig::get_access_token() const {
    // Both branches are members of the same type, so the reference binds to the stored slot
    // itself. A copy here would leave the returned view dangling.
    const auto& slot = is_dev() ? dev_access_token : access_token;
    if (!slot) return std::nullopt;
    // The view ends with the stored string, so it must not be used after set_tokens, clear_tokens
    // or the end of this object. A stored empty token gives an empty view, not none.
    return std::string_view(*slot);
}

std::optional<std::string_view> CloudConfig::get_refresh_token() const {
    const auto& slot = is_dev() ? dev_refresh_token : refresh_token;
    if (!slot) return std::nullopt;
    return std::string_view(*slot);
}

std::string default_task_specs_root_folder() {
    return ".orvanta/tasks";
}

// Starts from the member initializers and sets what they do not cover; config_version has none and
// would otherwise stay empty.
Config Config::defaults() {
    Config c;
    c.config_version = "v14";
    c.github = v2::GitHubConfig::defaults();
    c.default_projects_location = v16::default_projects_location();
    return c;
}

namespace {

// Takes the old record by value so its strings can be moved out. The members new in v14
// (reviewer_profile, preferred_backend_port, dev_mode) stay none, and a missing
// default_projects_location stays missing, unlike in defaults().
Config from_v13(v13::Config old) {
    Config c;
    c.config_version = "v14";
    c.theme = old.theme;
    c.executor_profile = std::move(old.executor_profile);
    c.disclaimer_acknowledged = old.disclaimer_acknowledged;
    c.onboarding_acknowledged = old.onboarding_acknowledged;
    c.github_login_acknowledged = old.github_login_acknowledged;
    c.telemetry_acknowledged = old.telemetry_acknowledged;
    c.notifications = old.notifications;
    c.editor = std::move(old.editor);
    c.github = std::move(old.github);
    c.analytics_enabled = old.analytics_enabled;
    c.workspace_dir = std::move(old.workspace_dir);
    c.last_app_version = std::move(old.last_app_version);
    c.show_release_notes = old.show_release_notes;
    c.language = old.language;
    c.default_projects_location = std::move(old.default_projects_location);
    c.remote_backend = std::move(old.remote_backend);
    if (old.cloud) {
        auto& o = *old.cloud;
        // Only an absent address is replaced. The result also decides which token pair is active,
        // as is_dev() looks at this auth_url.
        c.cloud.auth_url = o.auth_url ? std::move(*o.auth_url) : default_auth_url();
        c.cloud.api_url = o.api_url ? std::move(*o.api_url) : default_api_url();
        c.cloud.access_token = std::move(o.access_token);
        c.cloud.refresh_token = std::move(o.refresh_token);
        c.cloud.dev_access_token = std::move(o.dev_access_token);
        c.cloud.dev_refresh_token = std::move(o.dev_refresh_token);
        c.cloud.enabled = o.enabled;
    }
    c.task_specs_root_folder = std::move(old.task_specs_root_folder);
    c.auto_push_enabled = old.auto_push_enabled;
    c.auto_archive_after = old.auto_archive_after;
    return c;
}

/// The reader's complaint with the text of a misplaced string value left out: the
/// file holds tokens, and a token in the wrong place must not reach the log.
std::string without_string_values(std::string message) {
    static constexpr std::string_view kStart = "invalid type: string \"";
    static constexpr std::string_view kEnd = "\", expected ";
    const auto start = message.find(kStart);
    if (start == std::string::npos) return message;
    const auto from = start + kStart.size();
    // Searching from the end cuts out the whole value even if it contains the end marker itself.
    // For example, 'invalid type: string "abc", expected X' becomes 'invalid type: string "...",
    // expected X'.
    const auto end = message.rfind(kEnd);
    // Without an end marker after the value's start there is no range to replace, and the message
    // is returned as it came.
    if (end == std::string::npos || end < from) return message;
    return message.replace(from, end - from, "...");
}

}  // namespace

Config Config::from(std::string text, bool* used_defaults) {
    auto log = utils::logger("services::services::config::versions::v14");
    if (used_defaults) *used_defaults = false;
    try {
        Config c = json::from_text<Config>(text);
        // Decoding alone does not settle the format: a text marked "v13" may also fit the v14
        // shape, and it must still go through the conversion.
        if (c.config_version == "v14") return c;
    } catch (const json::DecodeError&) {
        // Not this format; the older one decides.
    }
    v13::Config old;
    try {
        old = json::from_text<v13::Config>(text);
    } catch (const json::DecodeError& e) {
        const std::string reason = without_string_values(e.message_with_position());
        log->error("❌ Failed to parse config: {}", reason);
        log->error("   at line {}, column {}", e.line(), e.column());
        log->warn("Config migration failed: {}, using default", reason);
        // Set only here, so that a caller can tell a text no format accepted from one that was
        // converted.
        if (used_defaults) *used_defaults = true;
        return defaults();
    }
    Config c = from_v13(std::move(old));
    log->info("Config upgraded to v14");
    return c;
}

}  // namespace orvanta::services::config::versions::v14
