#pragma once

// The settings routes: system information, the configuration, notification sounds,
// the agents' MCP servers and the executor profiles.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "deployment/deployment.hpp"
#include "executors/mcp_config.hpp"
#include "server/http/router.hpp"
#include "server/records/misc_records.hpp"
#include "services/config/config.hpp"
#include "utils/json/record.hpp"

namespace orvanta::server::routes {

/// GET /api/info, PUT /api/config, GET /api/sounds/{sound}, GET and POST
/// /api/mcp-config, GET and PUT /api/profiles.
void mount_config_routes(http::Router& router, std::shared_ptr<const deployment::Deployment> deployment);

// Secrets

/// Shown in place of every stored secret; sent back unchanged, it keeps the stored value.
inline constexpr std::string_view kSecretPlaceholder = "********";

/// The configuration as it may leave the server: every secret that holds a value
/// (the GitHub tokens, the cloud token pairs, the remote backend's token) replaced
/// by kSecretPlaceholder; a secret without a value stays without one.
services::config::Config redact_secrets(services::config::Config config);

/// Each secret of `incoming` that is exactly kSecretPlaceholder takes the value of
/// the same field in `stored` (none when `stored` has none); other values, null
/// included, are kept as sent.
void keep_stored_secrets(services::config::Config& incoming, const services::config::Config& stored);

// System information

/// The operating system as the web application displays it.
struct Environment {
    std::string os_type;
    std::string os_version;
    std::string os_architecture;
    std::string bitness;

    /// Asks the operating system once; never fails.
    static Environment create();

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<Environment>("Environment", j::field("os_type", &Environment::os_type),
                                      j::field("os_version", &Environment::os_version),
                                      j::field("os_architecture", &Environment::os_architecture),
                                      j::field("bitness", &Environment::bitness));
    }
};

/// The answer of GET /api/info.
struct UserSystemInfo {
    /// Secrets already replaced by the placeholder.
    services::config::Config config;
    /// Agent key -> configuration name -> configuration.
    utils::json::Json executors;
    Environment environment;
    /// Agent key -> capability texts, for agents with a "DEFAULT" configuration.
    utils::json::Json capabilities;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<UserSystemInfo>("UserSystemInfo", j::field("config", &UserSystemInfo::config),
                                         j::field("executors", &UserSystemInfo::executors),
                                         j::field("environment", &UserSystemInfo::environment),
                                         j::field("capabilities", &UserSystemInfo::capabilities));
    }
};

/// GET /api/info: the configuration (secrets replaced), the cached executor profiles,
/// the operating system and each agent's capabilities. Never fails.
boost::asio::awaitable<http::Response> get_user_system_info(const deployment::Deployment& deployment);

/// PUT /api/config: saves the whole configuration, then swaps it in, sends the
/// onboarding analytics events and runs the automatic project set-up once the
/// disclaimer is first acknowledged. A failed save answers 200 with "success" false
/// and "Failed to save config: <error>", changing nothing.
boost::asio::awaitable<http::Response> update_config(const deployment::Deployment& deployment,
                                                     http::Request& request);

// Sounds

/// "drop.wav" for DROP, and so on.
std::string_view sound_file_name(services::config::SoundFile sound);

/// The embedded bytes of the sound. Logs and throws DeploymentError
/// "Sound file not found: <file>" when the executable lacks it.
std::string_view serve_sound(services::config::SoundFile sound);

/// GET /api/sounds/{sound}: the WAVE bytes as "audio/wav"; a name that is not a
/// sound's exact upper-case spelling is refused with the path rejection.
boost::asio::awaitable<http::Response> get_sound(http::Request& request);

// MCP servers

/// The answer of GET /api/mcp-config.
struct GetMcpServerResponse {
    /// The agent's descriptor with the servers found in its file.
    executors::McpConfig mcp_config;
    /// The agent's settings file, invalid UTF-8 replaced by U+FFFD.
    std::string config_path;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<GetMcpServerResponse>("GetMcpServerResponse",
                                               j::field("mcp_config", &GetMcpServerResponse::mcp_config),
                                               j::field("config_path", &GetMcpServerResponse::config_path));
    }
};

/// The one-line answer of a successful POST /api/mcp-config, by the number of servers
/// the file held before and the number it holds now.
std::string mcp_update_summary(std::size_t old_count, std::size_t new_count);

/// GET /api/mcp-config?executor=KEY: the servers in the agent's own settings file.
/// Throws ConfigError "Executor not found" for an agent without a "DEFAULT"
/// configuration and ExecutorError when the file does not parse.
boost::asio::awaitable<http::Response> get_mcp_servers(http::Request& request);

/// POST /api/mcp-config?executor=KEY: replaces the agent's server map in its file,
/// leaving the rest of the document as it was.
boost::asio::awaitable<http::Response> update_mcp_servers(http::Request& request);

// Executor profiles

/// The answer of GET /api/profiles.
struct ProfilesContent {
    /// The merged profiles as pretty JSON.
    std::string content;
    /// The user's profiles file; it need not exist.
    std::string path;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<ProfilesContent>("ProfilesContent", j::field("content", &ProfilesContent::content),
                                          j::field("path", &ProfilesContent::path));
    }
};

/// GET /api/profiles.
boost::asio::awaitable<http::Response> get_profiles();

/// PUT /api/profiles: the body is the profiles document as text (any content type).
/// Saves the differences from the built-in profiles and reloads the cache; every
/// failure answers 200 with "success" false.
boost::asio::awaitable<http::Response> update_profiles(http::Request& request);

}  // namespace orvanta::server::routes
