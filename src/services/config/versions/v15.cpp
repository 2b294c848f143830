/*
 * Reads a configuration text as a v15 record, or takes whatever the v14 step returns and converts
 * it. A v13 text thus passes through two conversions, v13 to v14 and v14 to v15, while a text
 * nothing accepts arrives here as v14 defaults and is converted like the rest. The conversion
 * renames the notification sound, drops github_login_acknowledged and adds an anonymous id.
 */
#include "services/config/versions/v15.hpp"

#include "utils/log.hpp"
#include "utils/uuid.hpp"

namespace orvanta::services::config::versions::v15 {

namespace json = utils::json;

// Several old sounds share a new one (AbstractSound2 and CowMooing both give Bells), so the
// mapping cannot be reversed; Piano is never a result.
SoundFile from_earlier_sound(v2::SoundFile earlier) {
    switch (earlier) {
    case v2::SoundFile::AbstractSound1: return SoundFile::Announcement;
    case v2::SoundFile::AbstractSound2: return SoundFile::Bells;
    case v2::SoundFile::AbstractSound3: return SoundFile::Doorbell;
    case v2::SoundFile::AbstractSound4: return SoundFile::Harp;
    case v2::SoundFile::AbstractSound5: return SoundFile::Chime;
    case v2::SoundFile::CowMooing: return SoundFile::Bells;
    case v2::SoundFile::PhoneVibration: return SoundFile::Drop;
    case v2::SoundFile::Rooster: return SoundFile::Tone;
    }
    // Reached only by a value outside the enumerators; Chime is also the default in
    // NotificationConfig.
    return SoundFile::Chime;
}

std::string generate_anonymous_id() {
    return utils::Uuid::new_v4().to_string();
}

std::string default_task_specs_root_folder() {
    return ".orvanta/tasks";
}

namespace {

Config from_v14(v14::Config old) {
    Config c;
    c.config_version = "v15";
    c.theme = old.theme;
    c.executor_profile = std::move(old.executor_profile);
    c.disclaimer_acknowledged = old.disclaimer_acknowledged;
    c.onboarding_acknowledged = old.onboarding_acknowledged;
    c.telemetry_acknowledged = old.telemetry_acknowledged;
    // Filled by position: the first two members are both bool, so reordering them in
    // NotificationConfig would swap the settings without a compile error.
    c.notifications = {old.notifications.sound_enabled, old.notifications.push_enabled,
                       from_earlier_sound(old.notifications.sound_file)};
    c.editor = std::move(old.editor);
    c.github = std::move(old.github);
    c.analytics_enabled = old.analytics_enabled;
    c.workspace_dir = std::move(old.workspace_dir);
    c.last_app_version = std::move(old.last_app_version);
    c.show_release_notes = old.show_release_notes;
    c.language = old.language;
    c.default_projects_location = std::move(old.default_projects_location);
    c.remote_backend = std::move(old.remote_backend);
    c.cloud = std::move(old.cloud);
    c.task_specs_root_folder = std::move(old.task_specs_root_folder);
    c.auto_push_enabled = old.auto_push_enabled;
    c.auto_archive_after = old.auto_archive_after;
    c.reviewer_profile = std::move(old.reviewer_profile);
    c.preferred_backend_port = old.preferred_backend_port;
    c.dev_mode = old.dev_mode;
    // v14 holds no id, so one is drawn per conversion: converting the same v14 text twice gives
    // two different ids.
    c.anonymous_id = generate_anonymous_id();
    return c;
}

}  // namespace

Config Config::from(std::string text, bool* used_defaults) {
    if (used_defaults) *used_defaults = false;
    try {
        Config c = json::from_text<Config>(text);
        if (c.config_version == "v15") return c;
    } catch (const json::DecodeError&) {
        // Not this format; the older ones decide.
    }
    // The text is passed on whole because the v14 step decodes it afresh. That step also sets
    // used_defaults, which must not be reset afterwards.
    Config c = from_v14(v14::Config::from(text, used_defaults));
    utils::logger("services::services::config::versions::v15")->info("Config upgraded to v15");
    return c;
}

}  // namespace orvanta::services::config::versions::v15
