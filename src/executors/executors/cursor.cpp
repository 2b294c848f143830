#include "executors/executors/cursor.hpp"

#include "utils/shell.hpp"
#include "utils/text.hpp"

namespace orvanta::executors {

CommandBuilder Cursor::build_command_builder() const {
    auto b = CommandBuilder("cursor-agent").params({"-p", "--output-format=stream-json"});
    if (force.value_or(false)) b = std::move(b).extend_params({"--force"});
    if (model) b = std::move(b).extend_params({"--model", *model});
    return apply_overrides(std::move(b), cmd());
}

std::optional<std::filesystem::path> Cursor::default_mcp_config_path() const {
    return agent_files::in_home(std::filesystem::path(".cursor") / "mcp.json");
}

AvailabilityInfo Cursor::get_availability_info() const {
    auto p = default_mcp_config_path();
    if (p && agent_files::exists(*p) && utils::shell::find_in_path("cursor-agent"))
        return AvailabilityInfo::installation_found();
    return AvailabilityInfo::not_found();
}

boost::asio::awaitable<SpawnedProcess> Cursor::spawn(std::filesystem::path, std::string, ExecutionEnv) const {
    return agent_detail::executor_not_built(BaseCodingAgent::Cursor);
}

boost::asio::awaitable<SpawnedProcess> Cursor::spawn_follow_up(std::filesystem::path, std::string, std::string, ExecutionEnv) const {
    return agent_detail::executor_not_built(BaseCodingAgent::Cursor);
}

void Cursor::normalize_logs(std::shared_ptr<utils::msg_store::MsgStore>, const std::filesystem::path&) const {
    agent_detail::normaliser_not_built(BaseCodingAgent::Cursor);
}

}  // namespace orvanta::executors
