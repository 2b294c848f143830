/*
 * Builds the command line that starts Codex as an app server and looks under .codex in the home
 * directory for its configuration and signs of use.
 */
#include "executors/executors/codex.hpp"

namespace orvanta::executors {

CommandBuilder Codex::build_command_builder() const {
    auto b = CommandBuilder("npx -y @openai/codex@0.63.0").params({"app-server"});
    if (oss.value_or(false)) b = std::move(b).extend_params({"--oss"});
    return apply_overrides(std::move(b), *this);
}

std::optional<std::filesystem::path> Codex::default_mcp_config_path() const {
    return agent_files::in_home(std::filesystem::path(".codex") / "config.toml");
}

AvailabilityInfo Codex::get_availability_info() const {
    auto dir = agent_files::in_home(".codex");
    if (!dir) return AvailabilityInfo::not_found();
    // The login file is tested first because it says more than version.json: it proves a login and
    // supplies its time.
    if (auto at = agent_files::modified_seconds(*dir / "auth.json")) return AvailabilityInfo::login_detected(*at);
    if (agent_files::exists(*dir / "version.json")) return AvailabilityInfo::installation_found();
    return AvailabilityInfo::not_found();
}

}  // namespace orvanta::executors
