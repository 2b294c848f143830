/*
 * Declares the settings from which a cursor-agent run is built, together with their JSON form. The
 * settings are only read by the methods, which are const, so one value can serve both a first turn
 * and its follow-ups.
 */
#pragma once

#include <vector>

#include "executors/agents/agent_common.hpp"

namespace orvanta::executors {

/// Cursor's agent's settings in one profile variant.
struct Cursor : CmdOverrides {
    AppendPrompt append_prompt;
    // Three states: unset and false give the same command, yet they compare as different.
    std::optional<bool> force;
    std::optional<std::string> model;

    bool operator==(const Cursor&) const = default;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = Cursor;
        // The strings are the JSON member names; changing one changes which stored profiles can be
        // read. A new setting needs an entry here as well as a field.
        return j::record<R>("Cursor", j::field("append_prompt", &R::append_prompt).defaulted(),
                            j::field("force", &R::force).skip_if_none(), j::field("model", &R::model).skip_if_none(),
                            base_command_override_field(), additional_params_field());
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
