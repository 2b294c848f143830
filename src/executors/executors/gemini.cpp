#include "executors/executors/gemini.hpp"

#include "utils/shell.hpp"
#include "utils/text.hpp"

namespace orvanta::executors {

CommandBuilder Gemini::build_command_builder() const {
    CommandBuilder b("npx -y @google/gemini-cli@0.20.0");
    if (model == GeminiModel::Flash) b = std::move(b).extend_params({"--model", "gemini-2.5-flash"});
    if (yolo.value_or(false)) b = std::move(b).extend_params({"--yolo"});
    b = std::move(b).extend_params({"--experimental-acp"});
    return apply_overrides(std::move(b), cmd());
}

std::optional<std::filesystem::path> Gemini::default_mcp_config_path() const {
    return agent_files::in_home(std::filesystem::path(".gemini") / "settings.json");
}

AvailabilityInfo Gemini::get_availability_info() const {
    auto dir = agent_files::in_home(".gemini");
    if (!dir) return AvailabilityInfo::not_found();
    if (auto at = agent_files::modified_seconds(*dir / "oauth_creds.json")) return AvailabilityInfo::login_detected(*at);
    if (agent_files::exists(*dir / "installation_id")) return AvailabilityInfo::installation_found();
    return AvailabilityInfo::not_found();
}

boost::asio::awaitable<SpawnedProcess> Gemini::spawn(std::filesystem::path, std::string, ExecutionEnv) const {
    return agent_detail::executor_not_built(BaseCodingAgent::Gemini);
}

boost::asio::awaitable<SpawnedProcess> Gemini::spawn_follow_up(std::filesystem::path, std::string, std::string, ExecutionEnv) const {
    return agent_detail::executor_not_built(BaseCodingAgent::Gemini);
}

void Gemini::normalize_logs(std::shared_ptr<utils::msg_store::MsgStore>, const std::filesystem::path&) const {
    agent_detail::normaliser_not_built(BaseCodingAgent::Gemini);
}

}  // namespace orvanta::executors
