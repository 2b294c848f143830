/*
 * Finds the kivcli program and builds its command line, in coroutines because the program search
 * is awaited. build_command_builder takes the path from get_exec_path, adds the fixed flags and
 * the model, and applies the overrides last; a failed search passes through it as an exception.
 */
#include "executors/executors/kivcli.hpp"

#include "utils/shell.hpp"
#include "utils/text.hpp"

namespace orvanta::executors {

boost::asio::awaitable<std::string> KivCli::get_exec_path() const {
    if (base_command_override) co_return *base_command_override;
    auto found = co_await utils::shell::resolve_executable_path(std::string(kKivCliProgram));
    if (!found) throw KivCliError(KivCliError::Kind::ExecutableMissing, std::string(kKivCliProgram));
    co_return utils::text::from_utf8_lossy(found->native());
}

boost::asio::awaitable<CommandBuilder> KivCli::build_command_builder() const {
    std::string path = co_await get_exec_path();
    // A found path is a value; an override is shell text and replaces the base below anyway.
    std::string base = path;
    // Quoting keeps a found path such as "/opt/my tools/kivcli" one word of the command.
    if (!base_command_override) base = shell_word(path);
    auto b = CommandBuilder(base)
                 .params({"--dangerously-skip-permissions", "--output-format", "stream-json", "--verbose"});
    if (model) b = std::move(b).extend_params({"--model", *model});
    co_return apply_overrides(std::move(b), *this);
}

std::optional<std::filesystem::path> KivCli::default_mcp_config_path() const {
    return agent_files::in_home(std::filesystem::path(".palvirex") / "settings.json");
}

// The .palvirex folder alone decides; the program is not searched for here, so get_exec_path may
// still throw after a positive result.
AvailabilityInfo KivCli::get_availability_info() const {
    if (auto dir = agent_files::in_home(".palvirex"); dir && agent_files::exists(*dir))
        return AvailabilityInfo::installation_found();
    return AvailabilityInfo::not_found();
}

}  // namespace orvanta::executors
