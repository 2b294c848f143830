#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "services/config/versions/v13.hpp"
#include "utils/json/record.hpp"

namespace orvanta::services::config::versions::v14 {

using v13::AutoArchiveAfter;

/// The default base address of the cloud service's sign-in (a build setting).
std::string default_auth_url();
/// The default base address of the cloud service's API (a build setting).
std::string default_api_url();

/// The cloud service's addresses and the sign-in tokens, in two slot pairs: the
/// development pair is active when `auth_url` contains "dev.", the production pair
/// otherwise. Nothing here locks or saves; callers hold the configuration's write lock.
struct CloudConfig {
    std::string auth_url = default_auth_url();
    std::string api_url = default_api_url();
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::string> dev_access_token;
    std::optional<std::string> dev_refresh_token;
    bool enabled = false;

    friend bool operator==(const CloudConfig&, const CloudConfig&) = default;

    /// `auth_url` contains "dev." (exact, case-sensitive); decided anew on every call.
    bool is_dev() const;
    /// Stores both tokens in the active pair; the other pair is left as it is.
    void set_tokens(std::string access_token, std::string refresh_token);
    /// Empties the active pair; the other pair is left as it is.
    void clear_tokens();
    /// The access token of the active pair (a view of the stored text), or none.
    std::optional<std::string_view> get_access_token() const;
    /// The refresh token of the active pair (a view of the stored text), or none.
    std::optional<std::string_view> get_refresh_token() const;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<CloudConfig>("CloudConfig", j::field("auth_url", &CloudConfig::auth_url),
                                      j::field("api_url", &CloudConfig::api_url),
                                      j::field("access_token", &CloudConfig::access_token).skip_if_none(),
                                      j::field("refresh_token", &CloudConfig::refresh_token).skip_if_none(),
                                      j::field("dev_access_token", &CloudConfig::dev_access_token).skip_if_none(),
                                      j::field("dev_refresh_token", &CloudConfig::dev_refresh_token).skip_if_none(),
                                      j::field("enabled", &CloudConfig::enabled).defaulted());
    }
};

/// ".orvanta/tasks".
std::string default_task_specs_root_folder();

/// A configuration file of format v14 (24 keys). Only read, never written.
struct Config {
    std::string config_version;
    v7::ThemeMode theme = v7::ThemeMode::System;
    executors::ExecutorProfileId executor_profile;
    bool disclaimer_acknowledged = false;
    bool onboarding_acknowledged = false;
    bool github_login_acknowledged = false;
    bool telemetry_acknowledged = false;
    v2::NotificationConfig notifications;
    v2::EditorConfig editor;
    v2::GitHubConfig github;
    std::optional<bool> analytics_enabled;
    std::optional<std::string> workspace_dir;
    std::optional<std::string> last_app_version;
    bool show_release_notes = false;
    v6::UiLanguage language = v6::UiLanguage::Browser;
    std::optional<std::string> default_projects_location;
    std::optional<v9::RemoteBackendConfig> remote_backend;
    CloudConfig cloud;
    std::string task_specs_root_folder = default_task_specs_root_folder();
    bool auto_push_enabled = false;
    AutoArchiveAfter auto_archive_after = AutoArchiveAfter::Days7;
    std::optional<executors::ExecutorProfileId> reviewer_profile;
    std::optional<std::uint16_t> preferred_backend_port;
    std::optional<bool> dev_mode;

    /// The defaults this format falls back to (`Config::default()` of the format).
    static Config defaults();

    /// The text as a v14 record: read as v14 when it says "v14", else read as v13 and
    /// converted, else the defaults. Never fails. `used_defaults`, when given, is set
    /// to whether the defaults were taken because no format accepted the text.
    static Config from(std::string text, bool* used_defaults = nullptr);

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<Config>(
            "Config", j::field("config_version", &Config::config_version), j::field("theme", &Config::theme),
            j::field("executor_profile", &Config::executor_profile),
            j::field("disclaimer_acknowledged", &Config::disclaimer_acknowledged),
            j::field("onboarding_acknowledged", &Config::onboarding_acknowledged),
            j::field("github_login_acknowledged", &Config::github_login_acknowledged),
            j::field("telemetry_acknowledged", &Config::telemetry_acknowledged),
            j::field("notifications", &Config::notifications), j::field("editor", &Config::editor),
            j::field("github", &Config::github), j::field("analytics_enabled", &Config::analytics_enabled),
            j::field("workspace_dir", &Config::workspace_dir),
            j::field("last_app_version", &Config::last_app_version),
            j::field("show_release_notes", &Config::show_release_notes),
            j::field("language", &Config::language).defaulted(),
            j::field("default_projects_location", &Config::default_projects_location),
            j::field("remote_backend", &Config::remote_backend), j::field("cloud", &Config::cloud),
            j::field("task_specs_root_folder", &Config::task_specs_root_folder).defaulted(),
            j::field("auto_push_enabled", &Config::auto_push_enabled).defaulted(),
            j::field("auto_archive_after", &Config::auto_archive_after).defaulted(),
            j::field("reviewer_profile", &Config::reviewer_profile),
            j::field("preferred_backend_port", &Config::preferred_backend_port),
            j::field("dev_mode", &Config::dev_mode));
    }
};

}  // namespace orvanta::services::config::versions::v14
