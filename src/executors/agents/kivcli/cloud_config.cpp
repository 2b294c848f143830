#include "executors/agents/kivcli/cloud_config.hpp"

#include "executors/logs/json_fields.hpp"
#include "utils/assets.hpp"
#include "utils/file_read.hpp"

namespace orvanta::executors::kivcli {

namespace f = logs::fields;
using utils::json::Json;

std::optional<std::string> ConfigWithCloud::select_token() const {
    if (cloud.auth_url.find("dev.") != std::string::npos) return cloud.dev_access_token;
    return cloud.access_token;
}

std::optional<ConfigWithCloud> parse_config_with_cloud(std::string_view text) {
    const Json v = Json::parse(text.begin(), text.end(), nullptr, false);
    if (!v.is_object()) return std::nullopt;
    const Json* cloud = f::member(v, "cloud");
    if (!cloud || !cloud->is_object()) return std::nullopt;
    try {
        ConfigWithCloud c;
        c.cloud.auth_url = f::req_string(*cloud, "auth_url");
        c.cloud.api_url = f::req_string(*cloud, "api_url");
        c.cloud.access_token = f::opt_string(*cloud, "access_token");
        c.cloud.dev_access_token = f::opt_string(*cloud, "dev_access_token");
        return c;
    } catch (const utils::json::DecodeError&) {
        return std::nullopt;
    }
}

std::optional<ConfigWithCloud> read_cloud_config() {
    try {
        auto text = utils::files::read_regular_file_if_exists(utils::assets::config_path());
        if (!text) return std::nullopt;
        return parse_config_with_cloud(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace orvanta::executors::kivcli
