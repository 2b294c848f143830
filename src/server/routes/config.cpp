#include "server/routes/config.hpp"

#include <optional>
#include <utility>

#include "deployment/deployment_error.hpp"
#include "executors/profile.hpp"
#include "server/error.hpp"
#include "server/text_limits.hpp"
#include "utils/blocking.hpp"
#include "utils/embedded_assets.hpp"
#include "utils/json/path.hpp"
#include "utils/platform.hpp"
#include "utils/json/rejection.hpp"
#include "utils/json/writer.hpp"
#include "utils/log.hpp"
#include "utils/response.hpp"

namespace orvanta::server::routes {
namespace {

namespace asio = boost::asio;
namespace json = utils::json;
using services::config::Config;
using services::config::SoundFile;

std::shared_ptr<spdlog::logger> log() { return utils::logger("server::routes::config"); }

// Secrets

void redact(std::optional<std::string>& secret) {
    if (secret) secret = std::string(kSecretPlaceholder);
}

void restore(std::optional<std::string>& sent, const std::optional<std::string>& stored) {
    if (sent && *sent == kSecretPlaceholder) sent = stored;
}

// System information

UserSystemInfo gather_system_info(Config config) {
    UserSystemInfo info;
    info.config = redact_secrets(std::move(config));
    const auto profiles = executors::ExecutorConfigs::get_cached();
    info.executors = executors::ExecutorConfigsCodec::encode(profiles)["executors"];
    info.environment = Environment::create();
    // A second look at the cache, as the capabilities follow the merged profiles.
    info.capabilities = executors::capabilities_by_agent(executors::ExecutorConfigs::get_cached());
    return info;
}


// Events for the settings that went from off to on, in the order the dashboards expect.
void track_onboarding(const deployment::Deployment& deployment, const Config& old, const Config& now) {
    const auto& analytics = deployment.hooks().analytics;
    if (!analytics) return;
    if (!old.disclaimer_acknowledged && now.disclaimer_acknowledged) {
        analytics->track("onboarding_disclaimer_accepted", json::Json::object());
    }
    if (!old.onboarding_acknowledged && now.onboarding_acknowledged) {
        json::Json properties = json::Json::object();
        properties["profile"] = json::to_json(now.executor_profile);
        properties["editor"] = json::to_json(now.editor);
        analytics->track("onboarding_completed", std::move(properties));
    }
    if (!old.telemetry_acknowledged && now.telemetry_acknowledged) {
        analytics->track("onboarding_telemetry_choice", json::Json::object());
    }
    if (old.analytics_enabled != std::optional<bool>(true) && now.analytics_enabled == std::optional<bool>(true)) {
        analytics->track("analytics_session_start", json::Json::object());
    }
}

}  // namespace

void mount_config_routes(http::Router& router, std::shared_ptr<const deployment::Deployment> deployment) {
    router.route("GET", "/api/info",
                 [deployment](http::Request&) { return get_user_system_info(*deployment); });
    router.route("PUT", "/api/config",
                 [deployment](http::Request& request) { return update_config(*deployment, request); });
    router.route("GET", "/api/sounds/{sound}", get_sound);
    router.route("GET", "/api/mcp-config", get_mcp_servers);
    router.route("POST", "/api/mcp-config", update_mcp_servers);
    router.route("GET", "/api/profiles", [](http::Request&) { return get_profiles(); });
    router.route("PUT", "/api/profiles", update_profiles);
}

// Secrets

Config redact_secrets(Config config) {
    redact(config.github.pat);
    redact(config.github.oauth_token);
    redact(config.cloud.access_token);
    redact(config.cloud.refresh_token);
    redact(config.cloud.dev_access_token);
    redact(config.cloud.dev_refresh_token);
    if (config.remote_backend) redact(config.remote_backend->palvirex_token);
    return config;
}

void keep_stored_secrets(Config& incoming, const Config& stored) {
    restore(incoming.github.pat, stored.github.pat);
    restore(incoming.github.oauth_token, stored.github.oauth_token);
    restore(incoming.cloud.access_token, stored.cloud.access_token);
    restore(incoming.cloud.refresh_token, stored.cloud.refresh_token);
    restore(incoming.cloud.dev_access_token, stored.cloud.dev_access_token);
    restore(incoming.cloud.dev_refresh_token, stored.cloud.dev_refresh_token);
    if (incoming.remote_backend) {
        std::optional<std::string> stored_token;
        if (stored.remote_backend) stored_token = stored.remote_backend->palvirex_token;
        restore(incoming.remote_backend->palvirex_token, stored_token);
    }
}

// System information

Environment Environment::create() {
    auto os = utils::os_info();
    return Environment{std::move(os.os_type), std::move(os.os_version), std::move(os.architecture),
                       std::move(os.bitness)};
}

asio::awaitable<http::Response> get_user_system_info(const deployment::Deployment& deployment) {
    Config config = deployment.config()->read();
    // The profile cache may read profiles.json on first use.
    auto gather = [config = std::move(config)]() mutable { return gather_system_info(std::move(config)); };
    UserSystemInfo info = co_await utils::spawn_blocking(std::move(gather));
    co_return json_ok(json::to_json(info));
}

asio::awaitable<http::Response> update_config(const deployment::Deployment& deployment, http::Request& request) {
    auto incoming = read_json_body<Config>(request);
    // The editor's command is shell text, the folders are paths of this machine; every
    // other text may reach a file name or a command line too.
    server::text_limits::require_settings_texts(json::to_json(incoming), {"custom_command"},
                                                {"task_specs_root_folder", "workspace_dir", "default_projects_location"});
    Config old;
    std::optional<std::string> failure;
    // The old value is copied and the new one swapped in under the configuration's
    // writer lock, around a save to the file; a failed save leaves the value as it was.
    auto swap = [&old, &incoming](Config& current) {
        old = current;
        keep_stored_secrets(incoming, current);
        current = incoming;
    };
    try {
        co_await deployment.config()->update_and_save_async(std::move(swap));
    } catch (const services::config::ConfigError& e) {
        failure = e.what();
    }
    if (failure) {
        log()->error("Failed to save config: {}", *failure);
        co_return json_failure("Failed to save config: " + *failure);
    }

    track_onboarding(deployment, old, incoming);
    if (!old.disclaimer_acknowledged && incoming.disclaimer_acknowledged) {
        co_await deployment.trigger_auto_project_setup();
    }
    co_return json_ok(json::to_json(redact_secrets(std::move(incoming))));
}

// Sounds

std::string_view sound_file_name(SoundFile sound) {
    switch (sound) {
    case SoundFile::Announcement: return "announcement.wav";
    case SoundFile::Bells: return "bells.wav";
    case SoundFile::Chime: return "chime.wav";
    case SoundFile::Doorbell: return "doorbell.wav";
    case SoundFile::Drop: return "drop.wav";
    case SoundFile::Harp: return "harp.wav";
    case SoundFile::Piano: return "piano.wav";
    case SoundFile::Tone: return "tone.wav";
    }
    return {};
}

std::string_view serve_sound(SoundFile sound) {
    const std::string_view file = sound_file_name(sound);
    if (auto bytes = utils::assets::SoundAssets::get(file)) return *bytes;
    const std::string text = "Sound file not found: " + std::string(file);
    log()->error("{}", text);
    throw deployment::DeploymentError(deployment::DeploymentError::Kind::Other, text);
}

asio::awaitable<http::Response> get_sound(http::Request& request) {
    const auto name = read_path<std::string>(request);
    const std::optional<SoundFile> sound = json::enum_from_string<SoundFile>(name);
    if (!sound) {
        throw RequestError::path(json::PathError(
            400, "Cannot parse `" + request.params.front().first + "` with value `" + name +
                     "`: " + json::unknown_variant_message(name, json::enum_names<SoundFile>())));
    }
    http::Response response;
    response.status = 200;
    response.headers.emplace_back("Content-Type", "audio/wav");
    response.body = std::string(serve_sound(*sound));
    co_return response;
}

}  // namespace orvanta::server::routes
