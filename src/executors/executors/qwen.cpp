#include "executors/executors/qwen.hpp"

#include "utils/shell.hpp"
#include "utils/text.hpp"

namespace orvanta::executors {

CommandBuilder QwenCode::build_command_builder() const {
    CommandBuilder b("npx -y @qwen-code/qwen-code@0.0.14");
    if (yolo.value_or(false)) b = std::move(b).extend_params({"--yolo"});
    b = std::move(b).extend_params({"--experimental-acp"});
    return apply_overrides(std::move(b), cmd());
}

std::optional<std::filesystem::path> QwenCode::default_mcp_config_path() const {
    return agent_files::in_home(std::filesystem::path(".qwen") / "settings.json");
}

AvailabilityInfo QwenCode::get_availability_info() const {
    if (auto p = agent_files::in_home(std::filesystem::path(".qwen") / "installation_id"); p && agent_files::exists(*p))
        return AvailabilityInfo::installation_found();
    return AvailabilityInfo::not_found();
}

boost::asio::awaitable<SpawnedProcess> QwenCode::spawn(std::filesystem::path, std::string, ExecutionEnv) const {
    return agent_detail::executor_not_built(BaseCodingAgent::QwenCode);
}

boost::asio::awaitable<SpawnedProcess> QwenCode::spawn_follow_up(std::filesystem::path, std::string, std::string, ExecutionEnv) const {
    return agent_detail::executor_not_built(BaseCodingAgent::QwenCode);
}

void QwenCode::normalize_logs(std::shared_ptr<utils::msg_store::MsgStore>, const std::filesystem::path&) const {
    agent_detail::normaliser_not_built(BaseCodingAgent::QwenCode);
}

}  // namespace orvanta::executors
