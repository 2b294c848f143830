#include "executors/executors/opencode.hpp"

#include "utils/shell.hpp"
#include "utils/text.hpp"

namespace orvanta::executors {

CommandBuilder Opencode::build_command_builder() const {
    auto b = CommandBuilder("npx -y opencode-ai@0.15.8 run").params({"--print-logs", "--log-level", "ERROR"});
    if (model) b = std::move(b).extend_params({"--model", *model});
    if (agent) b = std::move(b).extend_params({"--agent", *agent});
    return apply_overrides(std::move(b), cmd());
}

std::optional<std::filesystem::path> Opencode::default_mcp_config_path() const {
    if (auto c = agent_files::config_home()) return *c / "opencode" / "opencode.json";
    return std::nullopt;
}

AvailabilityInfo Opencode::get_availability_info() const {
    if (auto p = default_mcp_config_path(); p && agent_files::exists(*p)) return AvailabilityInfo::installation_found();
    return AvailabilityInfo::not_found();
}

boost::asio::awaitable<SpawnedProcess> Opencode::spawn(std::filesystem::path, std::string, ExecutionEnv) const {
    return agent_detail::executor_not_built(BaseCodingAgent::Opencode);
}

boost::asio::awaitable<SpawnedProcess> Opencode::spawn_follow_up(std::filesystem::path, std::string, std::string, ExecutionEnv) const {
    return agent_detail::executor_not_built(BaseCodingAgent::Opencode);
}

void Opencode::normalize_logs(std::shared_ptr<utils::msg_store::MsgStore>, const std::filesystem::path&) const {
    agent_detail::normaliser_not_built(BaseCodingAgent::Opencode);
}

}  // namespace orvanta::executors
