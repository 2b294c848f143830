/*
 * Builds the opencode run command through npx and reports the agent as installed when its config
 * file exists.
 */
#include "executors/executors/opencode.hpp"

namespace orvanta::executors {

CommandBuilder Opencode::build_command_builder() const {
    auto b = CommandBuilder("npx -y opencode-ai@0.15.8 run").params({"--print-logs", "--log-level", "ERROR"});
    if (model) b = std::move(b).extend_params({"--model", *model});
    if (agent) b = std::move(b).extend_params({"--agent", *agent});
    return apply_overrides(std::move(b), *this);
}

std::optional<std::filesystem::path> Opencode::default_mcp_config_path() const {
    // With /cfg as the config folder this gives /cfg/opencode/opencode.json; without one there is
    // no path, and the availability check reports not found.
    if (auto c = agent_files::config_home()) return *c / "opencode" / "opencode.json";
    return std::nullopt;
}

AvailabilityInfo Opencode::get_availability_info() const {
    if (auto p = default_mcp_config_path(); p && agent_files::exists(*p)) return AvailabilityInfo::installation_found();
    return AvailabilityInfo::not_found();
}

}  // namespace orvanta::executors
