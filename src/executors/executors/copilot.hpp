#pragma once

#include <chrono>
#include <vector>

#include "executors/executors/agent_common.hpp"
#include "executors/stdout_dup.hpp"

namespace orvanta::executors {

/// GitHub Copilot's CLI's settings in one profile variant.
struct Copilot : CmdOverrides {
    AppendPrompt append_prompt;
    std::optional<std::string> model;
    std::optional<bool> allow_all_tools;
    std::optional<std::string> allow_tool;
    std::optional<std::string> deny_tool;
    std::optional<std::vector<std::string>> add_dir;
    std::optional<std::vector<std::string>> disable_mcp_server;

    bool operator==(const Copilot&) const = default;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = Copilot;
        return j::record<R>("Copilot", j::field("append_prompt", &R::append_prompt).defaulted(),
                            j::field("model", &R::model).skip_if_none(),
                            j::field("allow_all_tools", &R::allow_all_tools).skip_if_none(),
                            j::field("allow_tool", &R::allow_tool).skip_if_none(),
                            j::field("deny_tool", &R::deny_tool).skip_if_none(),
                            j::field("add_dir", &R::add_dir).skip_if_none(),
                            j::field("disable_mcp_server", &R::disable_mcp_server).skip_if_none(),
                            base_command_override_field(), additional_params_field());
    }


    CommandBuilder build_command_builder(const std::filesystem::path& log_dir) const;
    std::optional<std::filesystem::path> default_mcp_config_path() const;
    AvailabilityInfo get_availability_info() const;
};

/// The session id in the name of a log file Copilot writes: the stem of "<uuid>.log"
/// exactly as written; nothing for any other name (or one that is not UTF-8).
std::optional<std::string> copilot_session_id_from_log_name(std::string_view file_name);

/// Watches `log_dir` (listed on the blocking pool, every `interval`, first at once) for
/// Copilot's "<uuid>.log" and injects "[copilot-session] <id>" into the captured output
/// through `appender`. Gives the id, or nothing when `limit` passes first (logged as an
/// error; the agent runs on without an id). Never fails.
boost::asio::awaitable<std::optional<std::string>> watch_copilot_session_log(
    std::filesystem::path log_dir, StdoutAppender appender,
    std::chrono::milliseconds limit = std::chrono::seconds(600),
    std::chrono::milliseconds interval = std::chrono::milliseconds(200));

}  // namespace orvanta::executors
