/*
 * Holds the Qwen Code settings of one profile and how they map to JSON; the command line is built
 * from them.
 */
#pragma once

#include <vector>

#include "executors/executors/agent_common.hpp"

namespace orvanta::executors {

/// Qwen Code's settings in one profile variant.
struct QwenCode : CmdOverrides {
    AppendPrompt append_prompt;
    // Unset and false give the same command, without --yolo, yet compare as different, and only
    // unset is left out of the JSON.
    std::optional<bool> yolo;

    bool operator==(const QwenCode&) const = default;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = QwenCode;
        return j::record<R>("QwenCode", j::field("append_prompt", &R::append_prompt).defaulted(),
                            j::field("yolo", &R::yolo).skip_if_none(), base_command_override_field(),
                            additional_params_field());
    }


    CommandBuilder build_command_builder() const;
    std::optional<std::filesystem::path> default_mcp_config_path() const;
    AvailabilityInfo get_availability_info() const;
};

}  // namespace orvanta::executors
