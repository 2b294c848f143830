/*
 * Builds the cursor-agent command line from one profile's settings and reports whether the agent
 * looks installed. The availability check goes through the MCP config path, so both look at the
 * same file.
 */
#include "executors/executors/cursor.hpp"

#include "utils/shell.hpp"

namespace orvanta::executors {

CommandBuilder Cursor::build_command_builder() const {
    auto b = CommandBuilder("cursor-agent").params({"-p", "--output-format=stream-json"});
    if (force.value_or(false)) b = std::move(b).extend_params({"--force"});
    if (model) b = std::move(b).extend_params({"--model", *model});
    return apply_overrides(std::move(b), *this);
}

std::optional<std::filesystem::path> Cursor::default_mcp_config_path() const {
    return agent_files::in_home(std::filesystem::path(".cursor") / "mcp.json");
}

AvailabilityInfo Cursor::get_availability_info() const {
    auto p = default_mcp_config_path();
    // The config file alone is not enough: the program must be found as well.
    if (p && agent_files::exists(*p) && utils::shell::find_in_path("cursor-agent"))
        return AvailabilityInfo::installation_found();
    return AvailabilityInfo::not_found();
}

}  // namespace orvanta::executors
