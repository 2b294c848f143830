/*
 * Describes the configuration record that the v14 step tries when a text is not a v14 one. Each
 * struct pairs its members with a json_record() naming their JSON keys, and AutoArchiveAfter pairs
 * json_enum with the shared choice codec, so these declarations drive the decoding. The decoded
 * Config is then moved into a v14 record, which fills in cloud addresses absent here.
 * AutoArchiveAfter is reused by v14 and v15, so a change to it reaches those formats too.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "executors/profile_id.hpp"
#include "services/config/versions/choice.hpp"
#include "services/config/versions/v2.hpp"
#include "services/config/versions/v6.hpp"
#include "services/config/versions/v7.hpp"
#include "services/config/versions/v9.hpp"
#include "utils/json/record.hpp"

// The oldest format read: files older than v13 are read as v13 or replaced by the defaults.
namespace orvanta::services::config::versions::v13 {

/// How long a task may stay inactive before the periodic clean-up archives it.
enum class AutoArchiveAfter { Hours96, Days7, Days30, Never };

constexpr auto json_enum(AutoArchiveAfter*) {
    using A = AutoArchiveAfter;
    // The spellings are matched exactly: "days7" is read as Days7, while "Days7" is rejected.
    return utils::json::enumeration<A>(
        "AutoArchiveAfter", {{A::Hours96, "hours96"}, {A::Days7, "days7"}, {A::Days30, "days30"}, {A::Never, "never"}});
}
// The pointer only selects the overload by its type and is not read; keeping the function in the
// enum's namespace lets argument-dependent lookup find it.
inline ChoiceCodec<AutoArchiveAfter> json_codec(AutoArchiveAfter*) {
    return {};
}

/// The SQLite date modifier of the threshold ("-7 days"), none for Never.
std::optional<std::string_view> date_modifier(AutoArchiveAfter value);

/// ".orvanta/tasks".
std::string default_task_specs_root_folder();

/// The cloud settings of this format: the two addresses may be missing.
struct CloudConfig {
    // Optional so that the conversion to v14 can tell an absent address, which gets the build's
    // default, from a present one, which is kept even when empty.
    std::optional<std::string> auth_url;
    std::optional<std::string> api_url;
    // Both token pairs are carried over unchanged; which pair is in use is decided in v14, from
    // the address that results there.
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::string> dev_access_token;
    std::optional<std::string> dev_refresh_token;
    bool enabled = false;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<CloudConfig>("CloudConfig", j::field("auth_url", &CloudConfig::auth_url),
                                      j::field("api_url", &CloudConfig::api_url),
                                      j::field("access_token", &CloudConfig::access_token),
                                      j::field("refresh_token", &CloudConfig::refresh_token),
                                      j::field("dev_access_token", &CloudConfig::dev_access_token),
                                      j::field("dev_refresh_token", &CloudConfig::dev_refresh_token),
                                      j::field("enabled", &CloudConfig::enabled).defaulted());
    }
};

/// A configuration file of format v13 (21 keys). Only read, never written.
struct Config {
    // Not compared with "v13" by the v14 step: a text marked "v12" that fits this shape is
    // converted all the same.
    std::string config_version;
    v7::ThemeMode theme = v7::ThemeMode::System;
    executors::ExecutorProfileId executor_profile;
    bool disclaimer_acknowledged = false;
    bool onboarding_acknowledged = false;
    // Carried into v14 and dropped in the step to v15, which has no such member.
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
    // None leaves the v14 record with its own default CloudConfig: the build's addresses, no
    // tokens, not enabled.
    std::optional<CloudConfig> cloud;
    std::string task_specs_root_folder = default_task_specs_root_folder();
    bool auto_push_enabled = false;
    AutoArchiveAfter auto_archive_after = AutoArchiveAfter::Days7;

    static constexpr auto json_record() {
        namespace j = utils::json;
        // Each entry ties a key to a member pointer, so a new member is not read until it is
        // listed here.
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
            j::field("auto_archive_after", &Config::auto_archive_after).defaulted());
    }
};

}  // namespace orvanta::services::config::versions::v13
