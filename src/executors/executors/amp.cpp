#include "executors/executors/amp.hpp"

namespace orvanta::executors {

CommandBuilder Amp::build_command_builder() const {
    auto b = CommandBuilder("npx -y @sourcegraph/amp@0.0.1759507289-g3e67fa").params({"--execute", "--stream-json"});
    if (dangerously_allow_all.value_or(false)) b = std::move(b).extend_params({"--dangerously-allow-all"});
    return apply_overrides(std::move(b), *this);
}

std::optional<std::filesystem::path> Amp::default_mcp_config_path() const {
    return agent_files::in_home(std::filesystem::path(".config") / "amp" / "settings.json");
}

AvailabilityInfo Amp::get_availability_info() const {
    if (auto p = default_mcp_config_path(); p && agent_files::exists(*p)) return AvailabilityInfo::installation_found();
    return AvailabilityInfo::not_found();
}

}  // namespace orvanta::executors
