/*
 * Turns the settings of one Claude Code variant into the npx command line that runs the agent.
 * Spawning, follow-ups and log reading are passed on to the claude namespace, and the two spawns
 * hand over the settings object itself. Login detection goes through the default config path, so
 * both rest on the same file in the home directory.
 */
#include "executors/agents/claude.hpp"
#include "executors/agents/claude/executor.hpp"

#include "utils/log.hpp"

namespace orvanta::executors {

CommandBuilder ClaudeCode::build_command_builder() const {
    auto log = utils::logger("executors::claude");
    if (base_command_override && claude_code_router)
        log->warn("base_command_override is set, this will override the claude_code_router setting");
    // An unset router setting counts as false, so the plain claude-code package is the default.
    CommandBuilder b(claude_code_router.value_or(false) ? "npx -y @musistudio/claude-code-router@1.0.66 code"
                                                        : "npx -y @anthropic-ai/claude-code@2.0.54");
    b = std::move(b).params({"-p"});
    const bool skip = dangerously_skip_permissions.value_or(false);
    if (plan.value_or(false) && approvals.value_or(false))
        log->warn("Both plan and approvals are enabled. Plan will take precedence.");
    // An attached service brings in the prompt flags by itself only while skip is off; plan or
    // approvals bring them in even with skip on, and the command then carries the skip flag as
    // well.
    if (plan.value_or(false) || approvals.value_or(false) || (approvals_service.service && !skip))
        b = std::move(b).extend_params({"--permission-prompt-tool=stdio", "--permission-mode=bypassPermissions"});
    if (skip) b = std::move(b).extend_params({"--dangerously-skip-permissions"});
    if (model) b = std::move(b).extend_params({"--model", *model});
    b = std::move(b).extend_params(
        {"--verbose", "--output-format=stream-json", "--input-format=stream-json", "--include-partial-messages"});
    // Overrides come last so that they act on the complete command, with the flags above already
    // in it.
    return apply_overrides(std::move(b), *this);
}

boost::asio::awaitable<SpawnedProcess> ClaudeCode::spawn(std::filesystem::path dir, std::string prompt, ExecutionEnv env) const {
    return claude::spawn(*this, std::move(dir), std::move(prompt), std::move(env));
}

boost::asio::awaitable<SpawnedProcess> ClaudeCode::spawn_follow_up(std::filesystem::path dir, std::string prompt,
                                                                   std::string session_id, ExecutionEnv env) const {
    return claude::spawn_follow_up(*this, std::move(dir), std::move(prompt), std::move(session_id), std::move(env));
}

void ClaudeCode::normalize_logs(std::shared_ptr<utils::msg_store::MsgStore> store, const std::filesystem::path& worktree) const {
    claude::normalize_logs(std::move(store), worktree);
}

std::optional<std::filesystem::path> ClaudeCode::default_mcp_config_path() const {
    return agent_files::in_home(".claude.json");
}

AvailabilityInfo ClaudeCode::get_availability_info() const {
    // Without a path, or without a modification time for it, the result falls through to not
    // found.
    if (auto p = default_mcp_config_path())
        if (auto at = agent_files::modified_seconds(*p)) return AvailabilityInfo::login_detected(*at);
    return AvailabilityInfo::not_found();
}

}  // namespace orvanta::executors
