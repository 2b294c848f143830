/*
 * Declares the settings of the Codex agent, the enums they use and how both are named in JSON. The
 * enums are tied to their JSON names by free overloads, and the struct lists its own keys in one
 * record. Most settings are optional, and an unset one is kept apart from a chosen default until
 * the conversation parameters are built. An approval service is attached at run time, before
 * spawning, and is not part of the JSON.
 */
#pragma once

#include "executors/agents/agent_common.hpp"

namespace orvanta::executors {

// Auto has no counterpart among the modes sent to Codex: build_new_conversation_params turns it
// into "workspace-write".
enum class SandboxMode { Auto, ReadOnly, WorkspaceWrite, DangerFullAccess };
// Never has a second effect beyond the value sent to Codex: the executor then approves incoming
// requests itself, without consulting the approval service.
enum class AskForApproval { UnlessTrusted, OnFailure, OnRequest, Never };
enum class ReasoningEffort { Low, Medium, High, Xhigh };
enum class ReasoningSummary { Auto, Concise, Detailed, None };
// Only Experimental is ever forwarded to Codex; None behaves like an unset value.
enum class ReasoningSummaryFormat { None, Experimental };

// The pointer parameter only selects the overload by its type and is not read. A new enumerator
// needs an entry in its table here to have a JSON name.
constexpr auto json_enum(SandboxMode*) {
    using E = SandboxMode;
    return utils::json::enumeration<E>("SandboxMode", {{E::Auto, "auto"},
                                                       {E::ReadOnly, "read-only"},
                                                       {E::WorkspaceWrite, "workspace-write"},
                                                       {E::DangerFullAccess, "danger-full-access"}});
}
constexpr auto json_enum(AskForApproval*) {
    using E = AskForApproval;
    // These are the names used in the settings. The protocol spells the first one differently:
    // UnlessTrusted is "unless-trusted" here but goes to Codex as "untrusted", so the two tables
    // cannot be merged.
    return utils::json::enumeration<E>("AskForApproval", {{E::UnlessTrusted, "unless-trusted"},
                                                          {E::OnFailure, "on-failure"},
                                                          {E::OnRequest, "on-request"},
                                                          {E::Never, "never"}});
}
constexpr auto json_enum(ReasoningEffort*) {
    using E = ReasoningEffort;
    return utils::json::enumeration<E>(
        "ReasoningEffort", {{E::Low, "low"}, {E::Medium, "medium"}, {E::High, "high"}, {E::Xhigh, "xhigh"}});
}
constexpr auto json_enum(ReasoningSummary*) {
    using E = ReasoningSummary;
    return utils::json::enumeration<E>(
        "ReasoningSummary", {{E::Auto, "auto"}, {E::Concise, "concise"}, {E::Detailed, "detailed"}, {E::None, "none"}});
}
constexpr auto json_enum(ReasoningSummaryFormat*) {
    using E = ReasoningSummaryFormat;
    return utils::json::enumeration<E>("ReasoningSummaryFormat", {{E::None, "none"}, {E::Experimental, "experimental"}});
}
// Like json_enum, these overloads are picked by pointer type alone; each enum of this header needs
// one to be read and written through SettingsEnumCodec.
inline SettingsEnumCodec<SandboxMode> json_codec(SandboxMode*) { return {}; }
inline SettingsEnumCodec<AskForApproval> json_codec(AskForApproval*) { return {}; }
inline SettingsEnumCodec<ReasoningEffort> json_codec(ReasoningEffort*) { return {}; }
inline SettingsEnumCodec<ReasoningSummary> json_codec(ReasoningSummary*) { return {}; }
inline SettingsEnumCodec<ReasoningSummaryFormat> json_codec(ReasoningSummaryFormat*) { return {}; }

/// Codex's settings in one profile variant.
struct Codex : CmdOverrides {
    // Combined with the user's prompt when the process is spawned, for first and follow-up turns
    // alike.
    AppendPrompt append_prompt;
    // Also influences approvals: DangerFullAccess without an explicit `ask_for_approval` means
    // Never.
    std::optional<SandboxMode> sandbox;
    // Read it through effective_approval_policy(), since an unset value still leads to a definite
    // policy.
    std::optional<AskForApproval> ask_for_approval;
    // Unset and false are equivalent; only true adds `--oss` to the command.
    std::optional<bool> oss;
    std::optional<std::string> model;
    // This and the two summary settings travel inside the nested `config` object, not beside
    // `model`.
    std::optional<ReasoningEffort> model_reasoning_effort;
    std::optional<ReasoningSummary> model_reasoning_summary;
    std::optional<ReasoningSummaryFormat> model_reasoning_summary_format;
    std::optional<std::string> profile;
    std::optional<std::string> base_instructions;
    // Three states matter: true and false are sent as they are, unset is sent as null.
    std::optional<bool> include_apply_patch_tool;
    std::optional<std::string> model_provider;
    std::optional<std::string> compact_prompt;
    std::optional<std::string> developer_instructions;
    McpServerMap injected_mcp_config;
    // Run-time state without a JSON key. It may stay empty; a request that needs the user's
    // decision is then denied, while a policy of Never works without it.
    ApprovalHandle approvals_service;

    bool operator==(const Codex& other) const { return same_settings(*this, other); }

    // The single list of JSON keys, including two fields that come from CmdOverrides. A setting
    // added to the struct but not here would be lost when the settings are written and read back.
    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = Codex;
        return j::record<R>(
            "Codex", j::field("append_prompt", &R::append_prompt).defaulted(),
            j::field("sandbox", &R::sandbox).skip_if_none(),
            j::field("ask_for_approval", &R::ask_for_approval).skip_if_none(), j::field("oss", &R::oss).skip_if_none(),
            j::field("model", &R::model).skip_if_none(),
            j::field("model_reasoning_effort", &R::model_reasoning_effort).skip_if_none(),
            j::field("model_reasoning_summary", &R::model_reasoning_summary).skip_if_none(),
            j::field("model_reasoning_summary_format", &R::model_reasoning_summary_format).skip_if_none(),
            j::field("profile", &R::profile).skip_if_none(),
            j::field("base_instructions", &R::base_instructions).skip_if_none(),
            j::field("include_apply_patch_tool", &R::include_apply_patch_tool).skip_if_none(),
            j::field("model_provider", &R::model_provider).skip_if_none(),
            j::field("compact_prompt", &R::compact_prompt).skip_if_none(),
            j::field("developer_instructions", &R::developer_instructions).skip_if_none(),
            base_command_override_field(), additional_params_field(),
            j::field("injected_mcp_config", &R::injected_mcp_config).with<McpServerMapCodec>().defaulted().skip_if_empty());
    }

    // Must run before spawn or spawn_follow_up: they copy the settings, so a service attached
    // later does not reach the session already started.
    void attach_approval_service(std::shared_ptr<ExecutorApprovalService> service) {
        approvals_service.service = std::move(service);
    }

    // First and follow-up runs share this command; they differ in the conversation calls made once
    // the process is up.
    CommandBuilder build_command_builder() const;
    /// The approval policy Codex runs with: the configured one, else never for a sandbox
    /// of full access, else on-failure.
    AskForApproval effective_approval_policy() const;
    /// The "newConversation" parameters for a session in `cwd`; the same object is sent
    /// as the overrides of a resumed one.
    utils::json::Json build_new_conversation_params(const std::filesystem::path& cwd) const;
    // Completes once the process is started, not when Codex has accepted the prompt; later
    // failures arrive through the exit signal and the log.
    boost::asio::awaitable<SpawnedProcess> spawn(std::filesystem::path current_dir, std::string prompt,
                                                 ExecutionEnv env) const;
    // `session_id` names the earlier session whose rollout file is forked; the turn then runs in a
    // conversation resumed from that fork.
    boost::asio::awaitable<SpawnedProcess> spawn_follow_up(std::filesystem::path current_dir, std::string prompt,
                                                           std::string session_id, ExecutionEnv env) const;
    void normalize_logs(std::shared_ptr<utils::msg_store::MsgStore> store, const std::filesystem::path& worktree) const;
    // The config.toml under `.codex` in the home directory; empty when in_home gives no path.
    std::optional<std::filesystem::path> default_mcp_config_path() const;
    // Judges only by files under `.codex` in the home directory; no process is started.
    AvailabilityInfo get_availability_info() const;
};

}  // namespace orvanta::executors
