#pragma once

#include <vector>

#include "executors/agents/agent_common.hpp"

namespace orvanta::executors {

/// The model a Gemini variant uses.
enum class GeminiModel { Default, Flash };

constexpr auto json_enum(GeminiModel*) {
    return utils::json::enumeration<GeminiModel>("GeminiModel", {{GeminiModel::Default, "default"}, {GeminiModel::Flash, "flash"}});
}
inline SettingsEnumCodec<GeminiModel> json_codec(GeminiModel*) { return {}; }

/// Gemini CLI's settings in one profile variant.
struct Gemini : CmdOverrides {
    AppendPrompt append_prompt;
    GeminiModel model = GeminiModel::Default;
    std::optional<bool> yolo;
    ApprovalHandle approvals_service;

    bool operator==(const Gemini& other) const { return same_settings(*this, other); }

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = Gemini;
        return j::record<R>("Gemini", j::field("append_prompt", &R::append_prompt).defaulted(),
                            j::field("model", &R::model).defaulted(), j::field("yolo", &R::yolo).skip_if_none(),
                            base_command_override_field(), additional_params_field());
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
