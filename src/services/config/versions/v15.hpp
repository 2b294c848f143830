/*
 * Describes the v15 configuration record and the types that changed with it: a new set of sounds,
 * the notification settings that use them, and the anonymous id. Config::from is the entry point;
 * it yields either a directly decoded v15 record or a converted v14 one, and in both cases
 * config_version is "v15". The other value types come from earlier versions, so editing those
 * changes this format as well. As in the older formats, json_record() and json_enum tell the
 * decoder which keys and spellings to accept.
 */
#pragma once

#include <optional>
#include <string>

#include "services/config/versions/choice.hpp"
#include "services/config/versions/v14.hpp"
#include "utils/json/record.hpp"

namespace orvanta::services::config::versions::v15 {

using v14::CloudConfig;

/// The notification sound; each names one of the embedded sounds.
enum class SoundFile { Announcement, Bells, Chime, Doorbell, Drop, Harp, Piano, Tone };

// The argument is never read; its type alone selects this overload.
constexpr auto json_enum(SoundFile*) {
    using S = SoundFile;
    // These are the spellings in the file. Changing one makes existing v15 texts that use it fail
    // to decode, and Config::from then tries the older formats on them.
    return utils::json::enumeration<S>("SoundFile", {
                                                        {S::Announcement, "ANNOUNCEMENT"},
                                                        {S::Bells, "BELLS"},
                                                        {S::Chime, "CHIME"},
                                                        {S::Doorbell, "DOORBELL"},
                                                        {S::Drop, "DROP"},
                                                        {S::Harp, "HARP"},
                                                        {S::Piano, "PIANO"},
                                                        {S::Tone, "TONE"},
                                                    });
}
// Lets a sound be read either as "BELLS" or as an object of the form {"BELLS": null}; it is
// written as the plain string.
inline ChoiceCodec<SoundFile> json_codec(SoundFile*) {
    return {};
}

/// The current name of a sound of the formats v13 and v14.
SoundFile from_earlier_sound(v2::SoundFile earlier);

/// What happens when the system notifies the user.
struct NotificationConfig {
    // The initializers serve records built in code; in json_record() none of the three keys is
    // marked defaulted().
    bool sound_enabled = true;
    bool push_enabled = true;
    SoundFile sound_file = SoundFile::Chime;

    // Member-wise, so two settings are equal only if both switches and the sound agree.
    friend bool operator==(const NotificationConfig&, const NotificationConfig&) = default;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<NotificationConfig>("NotificationConfig",
                                             j::field("sound_enabled", &NotificationConfig::sound_enabled),
                                             j::field("push_enabled", &NotificationConfig::push_enabled),
                                             j::field("sound_file", &NotificationConfig::sound_file));
    }
};

/// A new anonymous id: a random version-4 UUID, lower-case hyphenated text.
std::string generate_anonymous_id();

/// ".orvanta/tasks".
std::string default_task_specs_root_folder();

/// A configuration file of format v15 (24 keys). Only read, never written.
struct Config {
    // Has no initializer, so a Config built in code has an empty version until it is set, as the
    // v14 conversion does.
    std::string config_version;
    v7::ThemeMode theme = v7::ThemeMode::System;
    executors::ExecutorProfileId executor_profile;
    bool disclaimer_acknowledged = false;
    bool onboarding_acknowledged = false;
    bool telemetry_acknowledged = false;
    NotificationConfig notifications;
    v2::EditorConfig editor;
    v2::GitHubConfig github;
    // Three states: none is kept apart from false, and the conversions pass it on unchanged.
    std::optional<bool> analytics_enabled;
    std::optional<std::string> workspace_dir;
    std::optional<std::string> last_app_version;
    bool show_release_notes = false;
    v6::UiLanguage language = v6::UiLanguage::Browser;
    std::optional<std::string> default_projects_location;
    std::optional<v9::RemoteBackendConfig> remote_backend;
    // The v14 type itself, so the conversion moves it whole, and the rule that auth_url picks the
    // active token pair holds here too.
    CloudConfig cloud;
    // The unqualified name finds this namespace's own function, so changing the default of v13 or
    // v14 does not alter this one.
    std::string task_specs_root_folder = default_task_specs_root_folder();
    bool auto_push_enabled = false;
    v13::AutoArchiveAfter auto_archive_after = v13::AutoArchiveAfter::Days7;
    std::optional<executors::ExecutorProfileId> reviewer_profile;
    // The type limits a port to 0 through 65535; none means no preference is stored.
    std::optional<std::uint16_t> preferred_backend_port;
    std::optional<bool> dev_mode;
    // Runs for every Config built without an explicit id, so two default-built records differ in
    // this member and cannot be expected to match.
    std::string anonymous_id = generate_anonymous_id();

    /// The text as a v15 record: read as v15 when it says "v15", else the v14 step's
    /// record converted. Never fails; `used_defaults` as in v14::Config::from.
    static Config from(std::string text, bool* used_defaults = nullptr);

    static constexpr auto json_record() {
        namespace j = utils::json;
        // The key list has to be kept in step with the members above: one left out here would keep
        // its initial value whatever the text says. Keys marked defaulted() may be absent, which
        // lets a v15 text without anonymous_id still be read.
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
            j::field("default_projects_location", &Config::default_projects_location),
            j::field("remote_backend", &Config::remote_backend), j::field("cloud", &Config::cloud),
            j::field("task_specs_root_folder", &Config::task_specs_root_folder).defaulted(),
            j::field("auto_push_enabled", &Config::auto_push_enabled).defaulted(),
            j::field("auto_archive_after", &Config::auto_archive_after).defaulted(),
            j::field("reviewer_profile", &Config::reviewer_profile),
            j::field("preferred_backend_port", &Config::preferred_backend_port),
            j::field("dev_mode", &Config::dev_mode), j::field("anonymous_id", &Config::anonymous_id).defaulted());
    }
};

}  // namespace orvanta::services::config::versions::v15
