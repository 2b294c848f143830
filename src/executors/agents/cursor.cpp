/*
 * Turns one profile's settings into a cursor-agent command line and hands the running and the
 * reading of its output to the cursor namespace. A first turn and a follow-up share the same
 * builder and the same prompt handling; they differ only in the session arguments added at the
 * end.
 */
#include "executors/agents/cursor.hpp"

#include "executors/agents/cursor/executor.hpp"
#include "executors/agents/cursor/normalizer.hpp"
#include "utils/shell.hpp"

namespace orvanta::executors {

CommandBuilder Cursor::build_command_builder() const {
    // The agent is asked for stream-json because the normalizer's events are read from JSON lines.
    auto b = CommandBuilder("cursor-agent").params({"-p", "--output-format=stream-json"});
    // Unset and false both leave the flag out.
    if (force.value_or(false)) b = std::move(b).extend_params({"--force"});
    if (model) b = std::move(b).extend_params({"--model", *model});
    // The overrides go last, so they act on the finished default command.
    return apply_overrides(std::move(b), *this);
}

std::optional<std::filesystem::path> Cursor::default_mcp_config_path() const {
    return agent_files::in_home(std::filesystem::path(".cursor") / "mcp.json");
}

AvailabilityInfo Cursor::get_availability_info() const {
    auto p = default_mcp_config_path();
    // The settings file first: a missing program costs the login shells' start-ups.
    if (p && agent_files::exists(*p) && utils::shell::resolve_executable_path_blocking("cursor-agent"))
        return AvailabilityInfo::installation_found();
    return AvailabilityInfo::not_found();
}

boost::asio::awaitable<SpawnedProcess> Cursor::spawn(std::filesystem::path dir, std::string prompt,
                                                     ExecutionEnv env) const {
    // No coroutine itself: the command and the combined prompt are made during this call, before
    // the returned awaitable is awaited.
    return cursor::spawn_agent(build_command_builder().build_initial(), std::move(dir),
                               append_prompt.combine_prompt(prompt), std::move(env));
}

boost::asio::awaitable<SpawnedProcess> Cursor::spawn_follow_up(std::filesystem::path dir, std::string prompt,
                                                               std::string session_id, ExecutionEnv env) const {
    // The session id comes from the agent's output: the builder makes it one shell word.
    return cursor::spawn_agent(build_command_builder().build_follow_up({"--resume", std::move(session_id)}),
                               std::move(dir), append_prompt.combine_prompt(prompt), std::move(env));
}

void Cursor::normalize_logs(std::shared_ptr<utils::msg_store::MsgStore> store, const std::filesystem::path& worktree) const {
    cursor::normalize_logs(std::move(store), worktree);
}

}  // namespace orvanta::executors
