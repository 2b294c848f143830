#pragma once

#include <optional>
#include <string>

#include "utils/json/record.hpp"

namespace orvanta::services::config::versions::v9 {

/// Settings of a remote backend, stored and written back unchanged.
struct RemoteBackendConfig {
    std::optional<std::string> url;
    /// A credential of the cloud service.
    std::optional<std::string> palvirex_token;

    friend bool operator==(const RemoteBackendConfig&, const RemoteBackendConfig&) = default;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<RemoteBackendConfig>(
            "RemoteBackendConfig", j::field("url", &RemoteBackendConfig::url).skip_if_none(),
            j::field("palvirex_token", &RemoteBackendConfig::palvirex_token).skip_if_none());
    }
};

}  // namespace orvanta::services::config::versions::v9
