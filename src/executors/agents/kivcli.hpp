#pragma once

#include <vector>

#include "executors/error.hpp"
#include "executors/agents/agent_common.hpp"

namespace orvanta::executors {

/// The program name kivcli is searched under.
inline constexpr std::string_view kKivCliProgram = "palvirex";

/// kivcli's settings in one profile variant.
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
    /// else the found program's path. Throws ExecutorError (SpawnError) with the
    /// finder's text when the search finds nothing.
    boost::asio::awaitable<std::string> get_exec_path() const;
    /// Throws the error of `get_exec_path`.
    boost::asio::awaitable<CommandBuilder> build_command_builder() const;

    /// The signed-in user's access token from config.json (the slot its sign-in
    /// address chooses), or nothing.
    static std::optional<std::string> get_token_from_config();
    /// The gateway address from config.json, or nothing.
    static std::optional<std::string> get_gateway_url_from_config();
    /// The three variables handed to the agent. Throws ExecutorError (Io) when there is
    /// no access token in config.json nor in the environment.
    static std::vector<std::pair<std::string, std::string>> agent_env();
    /// {"content":[{"type":"text","text":<prompt with the appended text>}]}, compact.
    std::string build_stdin_message(std::string_view prompt) const;

    boost::asio::awaitable<SpawnedProcess> spawn(std::filesystem::path current_dir, std::string prompt,
                                                 ExecutionEnv env) const;
    boost::asio::awaitable<SpawnedProcess> spawn_follow_up(std::filesystem::path current_dir, std::string prompt,
                                                           std::string session_id, ExecutionEnv env) const;
    void normalize_logs(std::shared_ptr<utils::msg_store::MsgStore> store, const std::filesystem::path& worktree) const;
    std::optional<std::filesystem::path> default_mcp_config_path() const;
    AvailabilityInfo get_availability_info() const;
};

}  // namespace orvanta::executors
