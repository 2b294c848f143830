#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "services/config/versions/v15.hpp"
#include "utils/json/record.hpp"

// The current configuration format.
namespace orvanta::services::config::versions::v16 {

using v13::AutoArchiveAfter;
using v14::CloudConfig;
using v15::NotificationConfig;
using v15::SoundFile;
using v2::EditorConfig;
using v2::EditorType;
using v2::GitHubConfig;
using v6::UiLanguage;
using v7::ThemeMode;
using v9::RemoteBackendConfig;

/// A new anonymous id: a random version-4 UUID, lower-case hyphenated text.
std::string generate_anonymous_id();
/// ".orvanta/tasks".
std::string default_task_specs_root_folder();
/// `HOME` followed by "/OrvantaProjects" (no path joining); none when `HOME` is unset
/// or not valid text. Nothing is created on disk.
std::optional<std::string> default_projects_location();

/// The user's configuration, format "v16". Plain data; copied whole outside the lock.
struct Config {
    std::string config_version = "v16";
    ThemeMode theme = ThemeMode::System;
    executors::ExecutorProfileId executor_profile;
    bool disclaimer_acknowledged = false;
    bool onboarding_acknowledged = false;
    bool telemetry_acknowledged = false;
    NotificationConfig notifications;
    EditorConfig editor;
    GitHubConfig github = GitHubConfig::defaults();
    /// None counts as on.
    std::optional<bool> analytics_enabled;
    std::optional<std::string> workspace_dir;
    std::optional<std::string> last_app_version;
    bool show_release_notes = false;
    UiLanguage language = UiLanguage::Browser;
    std::optional<std::string> default_projects_location;
    std::optional<RemoteBackendConfig> remote_backend;
    CloudConfig cloud;
    std::string task_specs_root_folder = default_task_specs_root_folder();
    bool auto_commit_enabled = true;
    bool auto_push_enabled = false;
    AutoArchiveAfter auto_archive_after = AutoArchiveAfter::Days7;
    std::optional<executors::ExecutorProfileId> reviewer_profile;
    std::optional<std::uint16_t> preferred_backend_port;
    std::optional<bool> dev_mode;
    std::string anonymous_id = generate_anonymous_id();

    friend bool operator==(const Config&, const Config&) = default;

    /// A new configuration (`Config::default()`): a fresh anonymous id and the projects
    /// location from the current `HOME`.
    static Config defaults();

    /// The configuration a file's text holds, in whatever format it was written; the
    /// defaults when no format accepts it. Never fails.
    static Config from(std::string text);

    /// As from(), also telling whether the defaults were taken because no format
    /// accepted the text (the file then still holds settings worth keeping).
    static Config from(std::string text, bool& used_defaults);

    /// The v15 step's record (and so the older ones') carried into this format.
    static Config from_previous_version(std::string_view text, bool* used_defaults = nullptr);

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<Config>(
            "Config", j::field("config_version", &Config::config_version), j::field("theme", &Config::theme),
            j::field("executor_profile", &Config::executor_profile),
            j::field("disclaimer_acknowledged", &Config::disclaimer_acknowledged),
            j::field("onboarding_acknowledged", &Config::onboarding_acknowledged),
            j::field("telemetry_acknowledged", &Config::telemetry_acknowledged),
            j::field("notifications", &Config::notifications), j::field("editor", &Config::editor),
            j::field("github", &Config::github), j::field("analytics_enabled", &Config::analytics_enabled),
            j::field("workspace_dir", &Config::workspace_dir),
            j::field("last_app_version", &Config::last_app_version),
            j::field("show_release_notes", &Config::show_release_notes),
            j::field("language", &Config::language).defaulted(),
            j::field("default_projects_location", &Config::default_projects_location).skip_if_none(),
            j::field("remote_backend", &Config::remote_backend).skip_if_none(), j::field("cloud", &Config::cloud),
            j::field("task_specs_root_folder", &Config::task_specs_root_folder).defaulted(),
            j::field("auto_commit_enabled", &Config::auto_commit_enabled).defaulted(),
            j::field("auto_push_enabled", &Config::auto_push_enabled).defaulted(),
            j::field("auto_archive_after", &Config::auto_archive_after).defaulted(),
            j::field("reviewer_profile", &Config::reviewer_profile).skip_if_none(),
            j::field("preferred_backend_port", &Config::preferred_backend_port).skip_if_none(),
            j::field("dev_mode", &Config::dev_mode).skip_if_none(),
            j::field("anonymous_id", &Config::anonymous_id).defaulted());
    }
};

}  // namespace orvanta::services::config::versions::v16
