#pragma once

#include <vector>

#include "executors/executors/agent_common.hpp"

namespace orvanta::executors {

/// Amp's settings in one profile variant.
struct Amp : CmdOverrides {
    AppendPrompt append_prompt;
    std::optional<bool> dangerously_allow_all;

    bool operator==(const Amp&) const = default;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = Amp;
        return j::record<R>("Amp", j::field("append_prompt", &R::append_prompt).defaulted(),
                            j::field("dangerously_allow_all", &R::dangerously_allow_all).skip_if_none(),
                            base_command_override_field(), additional_params_field());
    }


    CommandBuilder build_command_builder() const;
    std::optional<std::filesystem::path> default_mcp_config_path() const;
    AvailabilityInfo get_availability_info() const;
};

}  // namespace orvanta::executors
