#pragma once

#include <optional>
#include <string>
#include <string_view>

// kivcli's own read-only view of the cloud section of config.json: the
// sign-in address decides which of the two token slots is the signed-in one.
namespace orvanta::executors::kivcli {

struct CloudConfig {
    std::string auth_url;
    std::string api_url;
    std::optional<std::string> access_token;
    std::optional<std::string> dev_access_token;
    bool operator==(const CloudConfig&) const = default;
};

struct ConfigWithCloud {
    CloudConfig cloud;

    /// The development token when "auth_url" contains "dev.", else the production one;
    /// nothing when the chosen slot is empty (the other slot is never used).
    std::optional<std::string> select_token() const;
    bool operator==(const ConfigWithCloud&) const = default;
};

/// Reads config.json text; nothing when it does not parse or has no usable cloud section.
std::optional<ConfigWithCloud> parse_config_with_cloud(std::string_view text);
/// The system's own config.json, read afresh; nothing when it cannot be read or parsed.
std::optional<ConfigWithCloud> read_cloud_config();

}  // namespace orvanta::executors::kivcli
