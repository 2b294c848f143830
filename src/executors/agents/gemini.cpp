/*
 * Runs the Gemini command-line agent through the shared ACP harness. Both spawn methods build a
 * command from the settings, pack it with the prompt, permission service and environment into a
 * run, and leave the process and protocol work to the harness. They differ in the command variant
 * and in whether a session id goes along. Log handling is passed on to the ACP normalizer as well.
 */
#include "executors/agents/gemini.hpp"

#include "executors/agents/acp/harness.hpp"
#include "executors/agents/acp/normalizer.hpp"
#include "utils/env.hpp"

namespace orvanta::executors {

CommandBuilder Gemini::build_command_builder() const {
    CommandBuilder b("npx -y @google/gemini-cli@0.20.0");
    // Only Flash is named on the command line; any other setting adds no flag, so the tool's own
    // default model applies.
    if (model == GeminiModel::Flash) b = std::move(b).extend_params({"--model", "gemini-2.5-flash"});
    if (yolo.value_or(false)) b = std::move(b).extend_params({"--yolo"});
    b = std::move(b).extend_params({"--experimental-acp"});
    // Overrides are applied last, so they act on the complete command with its flags.
    return apply_overrides(std::move(b), *this);
}

std::optional<std::filesystem::path> Gemini::default_mcp_config_path() const {
    return agent_files::in_home(std::filesystem::path(".gemini") / "settings.json");
}

AvailabilityInfo Gemini::get_availability_info() const {
    auto dir = agent_files::in_home(".gemini");
    if (!dir) return AvailabilityInfo::not_found();
    // The order ranks the evidence: a credentials file counts as a login and carries its
    // modification time, while the settings or installation id file alone shows just an
    // installation.
    if (auto at = agent_files::modified_seconds(*dir / "oauth_creds.json")) return AvailabilityInfo::login_detected(*at);
    if (agent_files::exists(*dir / "settings.json") || agent_files::exists(*dir / "installation_id"))
        return AvailabilityInfo::installation_found();
    return AvailabilityInfo::not_found();
}

namespace {

acp::AcpAgentHarness gemini_harness() {
    acp::AcpAgentHarness h{"gemini_sessions", std::nullopt};
    // With a key in the environment, an agent that has no sign-in of its own is told to use it.
    if (utils::env::get("GEMINI_API_KEY")) h.auth_method = "gemini-api-key";
    return h;
}

}  // namespace

boost::asio::awaitable<SpawnedProcess> Gemini::spawn(std::filesystem::path dir, std::string prompt,
                                                     ExecutionEnv env) const {
    // The empty session slot makes this a new conversation; the follow-up form fills it.
    acp::AcpRun run{std::move(dir), append_prompt.combine_prompt(prompt), build_command_builder().build_initial(),
                    std::nullopt, acp::permission_service(yolo, approvals_service.service), std::move(env)};
    const acp::AcpAgentHarness harness = gemini_harness();
    // The harness lives in this coroutine's frame, and awaiting here keeps it alive until the
    // spawn has finished.
    co_return co_await acp::spawn(harness, std::move(run));
}

boost::asio::awaitable<SpawnedProcess> Gemini::spawn_follow_up(std::filesystem::path dir, std::string prompt,
                                                               std::string session_id, ExecutionEnv env) const {
    // The session id travels in the run and not as a command argument, which is why the extra
    // parameters are empty.
    acp::AcpRun run{std::move(dir), append_prompt.combine_prompt(prompt), build_command_builder().build_follow_up({}),
                    std::move(session_id), acp::permission_service(yolo, approvals_service.service), std::move(env)};
    const acp::AcpAgentHarness harness = gemini_harness();
    co_return co_await acp::spawn(harness, std::move(run));
}

void Gemini::normalize_logs(std::shared_ptr<utils::msg_store::MsgStore> store, const std::filesystem::path& worktree) const {
    acp::normalize_logs(std::move(store), worktree);
}

}  // namespace orvanta::executors
