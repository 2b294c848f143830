/*
 * Builds the npx command that starts Qwen Code in its experimental ACP mode, and looks under .qwen
 * for its settings file and for signs of an installation.
 */
#include "executors/executors/qwen.hpp"

namespace orvanta::executors {

CommandBuilder QwenCode::build_command_builder() const {
    CommandBuilder b("npx -y @qwen-code/qwen-code@0.0.14");
    if (yolo.value_or(false)) b = std::move(b).extend_params({"--yolo"});
    b = std::move(b).extend_params({"--experimental-acp"});
    return apply_overrides(std::move(b), *this);
}

std::optional<std::filesystem::path> QwenCode::default_mcp_config_path() const {
    return agent_files::in_home(std::filesystem::path(".qwen") / "settings.json");
}

AvailabilityInfo QwenCode::get_availability_info() const {
    // Tests installation_id and not the settings file, so a missing settings.json does not hide an
    // installation.
    if (auto p = agent_files::in_home(std::filesystem::path(".qwen") / "installation_id"); p && agent_files::exists(*p))
        return AvailabilityInfo::installation_found();
    return AvailabilityInfo::not_found();
}

}  // namespace orvanta::executors
