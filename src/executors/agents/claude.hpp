/*
 * Holds the settings of one Claude Code variant and describes how they are stored as JSON. The
 * stored record covers the settings but not the approval service, a run-time handle put in by
 * attach_approval_service. build_command_builder reads that handle, so the service has to be
 * attached before the command is built.
 */
#pragma once

#include "executors/agents/agent_common.hpp"

namespace orvanta::executors {

/// Claude Code's settings in one profile variant.
struct ClaudeCode : CmdOverrides {
    AppendPrompt append_prompt;
    // Picks the npx package the command starts: on gives the router, unset or off the plain agent.
    std::optional<bool> claude_code_router;
    std::optional<bool> plan;
    std::optional<bool> approvals;
    std::optional<std::string> model;
    // When on, an attached approval service no longer brings in the permission prompt flags by
    // itself; plan and approvals still do.
    std::optional<bool> dangerously_skip_permissions;
    std::optional<bool> disable_api_key;
    McpServerMap injected_mcp_config;
    ApprovalHandle approvals_service;

    bool operator==(const ClaudeCode& other) const { return same_settings(*this, other); }

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = ClaudeCode;
        // An unset optional is left out of the JSON, so unset and an explicit false stay apart in
        // the stored form.
        return j::record<R>("ClaudeCode", j::field("append_prompt", &R::append_prompt).defaulted(),
                            j::field("claude_code_router", &R::claude_code_router).skip_if_none(),
                            j::field("plan", &R::plan).skip_if_none(),
                            j::field("approvals", &R::approvals).skip_if_none(),
                            j::field("model", &R::model).skip_if_none(),
                            j::field("dangerously_skip_permissions", &R::dangerously_skip_permissions).skip_if_none(),
                            j::field("disable_api_key", &R::disable_api_key).skip_if_none(),
                            base_command_override_field(), additional_params_field(),
                            j::field("injected_mcp_config", &R::injected_mcp_config)
                                .with<McpServerMapCodec>()
                                .defaulted()
                                .skip_if_empty());
    }

    // A null pointer leaves the command builder as if no service were attached.
    void attach_approval_service(std::shared_ptr<ExecutorApprovalService> service) {
        approvals_service.service = std::move(service);
    }

    CommandBuilder build_command_builder() const;
    boost::asio::awaitable<SpawnedProcess> spawn(std::filesystem::path current_dir, std::string prompt,
                                                 ExecutionEnv env) const;
    boost::asio::awaitable<SpawnedProcess> spawn_follow_up(std::filesystem::path current_dir, std::string prompt,
                                                           std::string session_id, ExecutionEnv env) const;
    void normalize_logs(std::shared_ptr<utils::msg_store::MsgStore> store, const std::filesystem::path& worktree) const;
    std::optional<std::filesystem::path> default_mcp_config_path() const;
    AvailabilityInfo get_availability_info() const;
};

}  // namespace orvanta::executors
