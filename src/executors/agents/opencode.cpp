#include "executors/agents/opencode.hpp"

#include "executors/agents/opencode/executor.hpp"
#include "executors/agents/opencode/normalizer.hpp"
#include "utils/runtime.hpp"

namespace orvanta::executors {

// The 0.x release line is the one that shares sessions through OPENCODE_API.
CommandBuilder Opencode::build_command_builder() const {
    auto b = CommandBuilder("npx -y opencode-ai@0.5.29 run").params({"--print-logs", "--log-level", "ERROR"});
    if (model) b = std::move(b).extend_params({"--model", *model});
    if (agent) b = std::move(b).extend_params({"--agent", *agent});
    return apply_overrides(std::move(b), *this);
}

// OpenCode runs with the server's environment and its own variables: of the execution's
// variables it is given only the marker that lets a stop find what it starts.
boost::asio::awaitable<SpawnedProcess> Opencode::spawn(std::filesystem::path dir, std::string prompt,
                                                       ExecutionEnv env) const {
    return opencode::spawn(*this, std::move(dir), std::move(prompt), std::nullopt, std::move(env));
}

boost::asio::awaitable<SpawnedProcess> Opencode::spawn_follow_up(std::filesystem::path dir, std::string prompt,
                                                                 std::string session_id, ExecutionEnv env) const {
    return opencode::spawn(*this, std::move(dir), std::move(prompt), std::move(session_id), std::move(env));
}

void Opencode::normalize_logs(std::shared_ptr<utils::msg_store::MsgStore> store,
                              const std::filesystem::path& worktree) const {
    opencode::normalize_logs(utils::runtime::rt().executor(), std::move(store), worktree);
}

std::optional<std::filesystem::path> Opencode::default_mcp_config_path() const {
    if (auto c = agent_files::config_home()) return *c / "opencode" / "opencode.json";
    return std::nullopt;
}

AvailabilityInfo Opencode::get_availability_info() const {
    if (auto p = default_mcp_config_path(); p && agent_files::exists(*p)) return AvailabilityInfo::installation_found();
    if (auto c = agent_files::config_home(); c && agent_files::exists(*c / "opencode"))
        return AvailabilityInfo::installation_found();
    return AvailabilityInfo::not_found();
}

}  // namespace orvanta::executors
