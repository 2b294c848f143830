#include "executors/agents/qwen.hpp"

#include "executors/agents/acp/harness.hpp"
#include "executors/agents/acp/normalizer.hpp"
#include "utils/env.hpp"

namespace orvanta::executors {

CommandBuilder QwenCode::build_command_builder() const {
    // The oldest release in the registry that speaks ACP with --experimental-acp; the
    // built-in profile names the same pin, where a user can change it.
    CommandBuilder b("npx -y @qwen-code/qwen-code@0.1.3");
    if (yolo.value_or(false)) b = std::move(b).extend_params({"--yolo"});
    b = std::move(b).extend_params({"--experimental-acp"});
    return apply_overrides(std::move(b), *this);
}

std::optional<std::filesystem::path> QwenCode::default_mcp_config_path() const {
    return agent_files::in_home(std::filesystem::path(".qwen") / "settings.json");
}

AvailabilityInfo QwenCode::get_availability_info() const {
    const auto dir = agent_files::in_home(".qwen");
    if (dir && (agent_files::exists(*dir / "settings.json") || agent_files::exists(*dir / "installation_id")))
        return AvailabilityInfo::installation_found();
    return AvailabilityInfo::not_found();
}

namespace {

acp::AcpAgentHarness qwen_harness() {
    acp::AcpAgentHarness h{"qwen_sessions", std::nullopt};
    // With a key in the environment, an agent that has no sign-in of its own is told to use it.
    if (utils::env::get("OPENAI_API_KEY")) h.auth_method = "openai";
    return h;
}

}  // namespace

boost::asio::awaitable<SpawnedProcess> QwenCode::spawn(std::filesystem::path dir, std::string prompt,
                                                     ExecutionEnv env) const {
    acp::AcpRun run{std::move(dir), append_prompt.combine_prompt(prompt), build_command_builder().build_initial(),
                    std::nullopt, acp::permission_service(yolo, approvals_service.service), std::move(env)};
    const acp::AcpAgentHarness harness = qwen_harness();
    co_return co_await acp::spawn(harness, std::move(run));
}

boost::asio::awaitable<SpawnedProcess> QwenCode::spawn_follow_up(std::filesystem::path dir, std::string prompt,
                                                               std::string session_id, ExecutionEnv env) const {
    acp::AcpRun run{std::move(dir), append_prompt.combine_prompt(prompt), build_command_builder().build_follow_up({}),
                    std::move(session_id), acp::permission_service(yolo, approvals_service.service), std::move(env)};
    const acp::AcpAgentHarness harness = qwen_harness();
    co_return co_await acp::spawn(harness, std::move(run));
}

void QwenCode::normalize_logs(std::shared_ptr<utils::msg_store::MsgStore> store, const std::filesystem::path& worktree) const {
    acp::normalize_logs(std::move(store), worktree);
}

}  // namespace orvanta::executors
