#pragma once

#include <vector>

#include "executors/agents/agent_common.hpp"
#include "executors/logs/pacing.hpp"

#include <chrono>

namespace orvanta::executors {

/// How long a follow-up waits for "threads fork" to print the new thread's id.
inline constexpr std::chrono::minutes kAmpForkTimeout{5};

/// The new thread id in the output of "threads fork": its first line that is not
/// blank, trimmed; nothing when every line is blank.
std::optional<std::string> amp_thread_id_from_fork_output(std::string_view output);

/// Starts, on `ex`, Amp's log normalisation: the Claude-format stream processor and the
/// error-output processor over the store, sharing one entry counter.
void amp_normalize_logs(const boost::asio::any_io_executor& ex, std::shared_ptr<utils::msg_store::MsgStore> store,
                        const std::filesystem::path& worktree, logs::Pacing pacing = {});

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
    boost::asio::awaitable<SpawnedProcess> spawn(std::filesystem::path current_dir, std::string prompt,
                                                 ExecutionEnv env) const;
    /// Forks the thread `session_id` and continues the new one with the prompt.
    boost::asio::awaitable<SpawnedProcess> spawn_follow_up(std::filesystem::path current_dir, std::string prompt,
                                                           std::string session_id, ExecutionEnv env) const;
    void normalize_logs(std::shared_ptr<utils::msg_store::MsgStore> store, const std::filesystem::path& worktree) const;
    std::optional<std::filesystem::path> default_mcp_config_path() const;
    AvailabilityInfo get_availability_info() const;
};

}  // namespace orvanta::executors
