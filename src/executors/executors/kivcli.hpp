#pragma once

#include "executors/error.hpp"
#include "executors/executors/agent_common.hpp"

namespace orvanta::executors {

/// The program name the maker's CLI agent is searched under.
inline constexpr std::string_view kKivCliProgram = "kivcli";

/// The maker's own CLI agent's settings in one profile variant.
struct KivCli : CmdOverrides {
    AppendPrompt append_prompt;
    std::optional<std::string> model;

    bool operator==(const KivCli&) const = default;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = KivCli;
        return j::record<R>("KivCli", j::field("append_prompt", &R::append_prompt).defaulted(),
                            j::field("model", &R::model).skip_if_none(), base_command_override_field(),
                            additional_params_field());
    }


    /// The agent's executable: `base_command_override` unchanged when set (no search),
    /// else the found program's path. Throws KivCliError (ExecutableMissing) when the
    /// search finds nothing.
    boost::asio::awaitable<std::string> get_exec_path() const;
    /// Throws the error of `get_exec_path`.
    boost::asio::awaitable<CommandBuilder> build_command_builder() const;

    std::optional<std::filesystem::path> default_mcp_config_path() const;
    AvailabilityInfo get_availability_info() const;
};

}  // namespace orvanta::executors
