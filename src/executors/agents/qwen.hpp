#pragma once

#include <vector>

#include "executors/agents/agent_common.hpp"

namespace orvanta::executors {

/// Qwen Code's settings in one profile variant.
struct QwenCode : CmdOverrides {
    AppendPrompt append_prompt;
    std::optional<bool> yolo;
    ApprovalHandle approvals_service;

    bool operator==(const QwenCode& other) const { return same_settings(*this, other); }

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = QwenCode;
        return j::record<R>("QwenCode", j::field("append_prompt", &R::append_prompt).defaulted(),
                            j::field("yolo", &R::yolo).skip_if_none(), base_command_override_field(),
                            additional_params_field());
    }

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
