/*
 * Turns one profile's Codex settings into what a session needs: the command line, the approval
 * policy and the JSON parameters of a conversation. Spawning and log normalizing are handed to the
 * free functions in the `codex` namespace, which call back into the builders here. The approval
 * policy is worked out in one place, because it feeds both the JSON sent to Codex and the
 * executor's decision to approve requests by itself.
 */
#include "executors/agents/codex.hpp"

#include "executors/agents/codex/executor.hpp"
#include "executors/agents/codex/normalize_logs.hpp"
#include "utils/text.hpp"

namespace orvanta::executors {

using utils::json::Json;

CommandBuilder Codex::build_command_builder() const {
    // `-y` lets npx install the package without asking, as nobody can answer a prompt on the piped
    // stdin. The version is pinned, so the protocol spoken by the client changes only when this
    // string does.
    auto b = CommandBuilder("npx -y @openai/codex@0.63.0").params({"app-server"});
    if (oss.value_or(false)) b = std::move(b).extend_params({"--oss"});
    // Overrides are applied last, to a command that already holds `--oss`.
    return apply_overrides(std::move(b), *this);
}

AskForApproval Codex::effective_approval_policy() const {
    if (ask_for_approval) return *ask_for_approval;
    // An unset sandbox compares unequal to the enum value, so it falls through to OnFailure.
    if (sandbox == SandboxMode::DangerFullAccess) return AskForApproval::Never;
    return AskForApproval::OnFailure;
}

Json Codex::build_new_conversation_params(const std::filesystem::path& cwd) const {
    // Unset texts passed through this helper are sent as an explicit null, not left out.
    auto text_or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
    const char* policy = "on-failure";
    switch (effective_approval_policy()) {
    case AskForApproval::UnlessTrusted: policy = "untrusted"; break;
    case AskForApproval::OnFailure: policy = "on-failure"; break;
    case AskForApproval::OnRequest: policy = "on-request"; break;
    case AskForApproval::Never: policy = "never"; break;
    }
    // Auto, WorkspaceWrite and an unset sandbox all keep this default.
    const char* sandbox_mode = "workspace-write";
    if (sandbox == SandboxMode::ReadOnly) sandbox_mode = "read-only";
    if (sandbox == SandboxMode::DangerFullAccess) sandbox_mode = "danger-full-access";

    Json config = Json::object();
    if (model_reasoning_effort) config["model_reasoning_effort"] = utils::json::to_json(*model_reasoning_effort);
    if (model_reasoning_summary) config["model_reasoning_summary"] = utils::json::to_json(*model_reasoning_summary);
    // ReasoningSummaryFormat::None adds no key, the same as leaving the setting unset.
    if (model_reasoning_summary_format == ReasoningSummaryFormat::Experimental)
        config["model_reasoning_summary_format"] = "experimental";

    Json p = Json::object();
    p["model"] = text_or_null(model);
    p["modelProvider"] = text_or_null(model_provider);
    p["profile"] = text_or_null(profile);
    // A path may hold bytes that are not UTF-8, which JSON text cannot carry.
    p["cwd"] = utils::text::from_utf8_lossy(cwd.native());
    p["approvalPolicy"] = policy;
    p["sandbox"] = sandbox_mode;
    // With no reasoning setting chosen, `config` goes out as null rather than as an empty object.
    p["config"] = config.empty() ? Json() : std::move(config);
    p["baseInstructions"] = text_or_null(base_instructions);
    // Unlike the fields above, these two keys are absent when unset.
    if (developer_instructions) p["developerInstructions"] = *developer_instructions;
    if (compact_prompt) p["compactPrompt"] = *compact_prompt;
    p["includeApplyPatchTool"] = include_apply_patch_tool ? Json(*include_apply_patch_tool) : Json();
    return p;
}

boost::asio::awaitable<SpawnedProcess> Codex::spawn(std::filesystem::path dir, std::string prompt,
                                                    ExecutionEnv env) const {
    // The settings are copied into the coroutine at the call, so the awaitable does not depend on
    // this object staying alive.
    return codex::spawn(*this, std::move(dir), std::move(prompt), std::move(env));
}

boost::asio::awaitable<SpawnedProcess> Codex::spawn_follow_up(std::filesystem::path dir, std::string prompt,
                                                              std::string session_id, ExecutionEnv env) const {
    return codex::spawn_follow_up(*this, std::move(dir), std::move(prompt), std::move(session_id), std::move(env));
}

void Codex::normalize_logs(std::shared_ptr<utils::msg_store::MsgStore> store,
                           const std::filesystem::path& worktree) const {
    codex::normalize_logs(std::move(store), worktree);
}

std::optional<std::filesystem::path> Codex::default_mcp_config_path() const {
    return agent_files::in_home(std::filesystem::path(".codex") / "config.toml");
}

AvailabilityInfo Codex::get_availability_info() const {
    auto dir = agent_files::in_home(".codex");
    if (!dir) return AvailabilityInfo::not_found();
    // A sign-in file outranks the other traces: with both auth.json and config.toml present, the
    // result is a detected login with the file's time.
    if (auto at = agent_files::modified_seconds(*dir / "auth.json")) return AvailabilityInfo::login_detected(*at);
    if (agent_files::exists(*dir / "config.toml") || agent_files::exists(*dir / "version.json"))
        return AvailabilityInfo::installation_found();
    return AvailabilityInfo::not_found();
}

}  // namespace orvanta::executors
