/*
 * Builds the v16 configuration from text of whatever format. Text is first decoded as v16; when
 * that fails, or the version field differs, the v15 step reads the same text and its record is
 * carried over field by field. The flag telling that defaults were taken is cleared first, then
 * handed down to the v15 step.
 */
#include "services/config/versions/v16.hpp"

#include <cstdlib>

#include "utils/env.hpp"
#include "utils/json/writer.hpp"
#include "utils/log.hpp"

namespace orvanta::services::config::versions::v16 {

namespace json = utils::json;

std::string generate_anonymous_id() {
    return v15::generate_anonymous_id();
}

std::string default_task_specs_root_folder() {
    return ".orvanta/tasks";
}

std::optional<std::string> default_projects_location() {
    const auto home = utils::env::get("HOME");
    // The text check comes before the append, so only valid UTF-8 is built upon: "/home/ana" gives
    // "/home/ana/OrvantaProjects".
    if (!home || !json::is_valid_utf8(*home)) return std::nullopt;
    return *home + "/OrvantaProjects";
}

Config Config::defaults() {
    Config c;
    // The qualifier is needed: unqualified, the name would find the data member of the same name.
    c.default_projects_location = v16::default_projects_location();
    return c;
}

Config Config::from(std::string text) {
    bool used_defaults = false;
    return from(std::move(text), used_defaults);
}

Config Config::from(std::string text, bool& used_defaults) {
    used_defaults = false;
    try {
        Config c = json::from_text<Config>(text);
        // Decoding alone is no proof of the format, so text that decodes under another version
        // still goes through the upgrade.
        if (c.config_version == "v16") return c;
    } catch (const json::DecodeError&) {
        // Not the current format; the earlier ones decide.
    }
    Config c = from_previous_version(text, &used_defaults);
    utils::logger("services::services::config::versions::v16")->info("Config upgraded to v16");
    return c;
}

Config Config::from_previous_version(std::string_view text, bool* used_defaults) {
    v15::Config old = v15::Config::from(std::string(text), used_defaults);
    Config c;
    c.config_version = "v16";
    c.theme = old.theme;
    c.executor_profile = std::move(old.executor_profile);
    c.disclaimer_acknowledged = old.disclaimer_acknowledged;
    c.onboarding_acknowledged = old.onboarding_acknowledged;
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
    c.cloud = std::move(old.cloud);
    c.task_specs_root_folder = std::move(old.task_specs_root_folder);
    // Set here, not taken from the v15 record: an upgraded configuration starts with auto-commit
    // on.
    c.auto_commit_enabled = true;
    c.auto_push_enabled = old.auto_push_enabled;
    c.auto_archive_after = old.auto_archive_after;
    c.reviewer_profile = std::move(old.reviewer_profile);
    c.preferred_backend_port = old.preferred_backend_port;
    c.dev_mode = old.dev_mode;
    // Replaces the id generated when `c` was constructed, so the upgrade keeps the v15 record's
    // id.
    c.anonymous_id = std::move(old.anonymous_id);
    return c;
}

}  // namespace orvanta::services::config::versions::v16
