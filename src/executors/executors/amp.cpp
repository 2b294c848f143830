#include "executors/executors/amp.hpp"

#include "utils/shell.hpp"
#include "utils/text.hpp"

namespace orvanta::executors {

CommandBuilder Amp::build_command_builder() const {
    auto b = CommandBuilder("npx -y @sourcegraph/amp@0.0.1759507289-g3e67fa").params({"--execute", "--stream-json"});
    if (dangerously_allow_all.value_or(false)) b = std::move(b).extend_params({"--dangerously-allow-all"});
    return apply_overrides(std::move(b), cmd());
}

std::optional<std::filesystem::path> Amp::default_mcp_config_path() const {
    return agent_files::in_home(std::filesystem::path(".config") / "amp" / "settings.json");
}

AvailabilityInfo Amp::get_availability_info() const {
    if (auto p = default_mcp_config_path(); p && agent_files::exists(*p)) return AvailabilityInfo::installation_found();
    return AvailabilityInfo::not_found();
}

boost::asio::awaitable<SpawnedProcess> Amp::spawn(std::filesystem::path, std::string, ExecutionEnv) const {
    return agent_detail::executor_not_built(BaseCodingAgent::Amp);
}

boost::asio::awaitable<SpawnedProcess> Amp::spawn_follow_up(std::filesystem::path, std::string, std::string, ExecutionEnv) const {
    return agent_detail::executor_not_built(BaseCodingAgent::Amp);
}

void Amp::normalize_logs(std::shared_ptr<utils::msg_store::MsgStore>, const std::filesystem::path&) const {
    agent_detail::normaliser_not_built(BaseCodingAgent::Amp);
}

}  // namespace orvanta::executors
