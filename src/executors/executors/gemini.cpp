/*
 * Turns one profile's settings into an npx command for the Gemini CLI, names its MCP settings file
 * and judges from files under .gemini whether it is installed or logged in.
 */
#include "executors/executors/gemini.hpp"

namespace orvanta::executors {

CommandBuilder Gemini::build_command_builder() const {
    CommandBuilder b("npx -y @google/gemini-cli@0.20.0");
    // Only Flash adds a model flag; any other value passes none here.
    if (model == GeminiModel::Flash) b = std::move(b).extend_params({"--model", "gemini-2.5-flash"});
    if (yolo.value_or(false)) b = std::move(b).extend_params({"--yolo"});
    b = std::move(b).extend_params({"--experimental-acp"});
    return apply_overrides(std::move(b), *this);
}

std::optional<std::filesystem::path> Gemini::default_mcp_config_path() const {
    return agent_files::in_home(std::filesystem::path(".gemini") / "settings.json");
}

AvailabilityInfo Gemini::get_availability_info() const {
    auto dir = agent_files::in_home(".gemini");
    if (!dir) return AvailabilityInfo::not_found();
    // Tried before installation_id because it says more: its modification time goes into the
    // result.
    if (auto at = agent_files::modified_seconds(*dir / "oauth_creds.json")) return AvailabilityInfo::login_detected(*at);
    if (agent_files::exists(*dir / "installation_id")) return AvailabilityInfo::installation_found();
    return AvailabilityInfo::not_found();
}

}  // namespace orvanta::executors
