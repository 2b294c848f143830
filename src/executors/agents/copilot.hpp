#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "executors/agents/agent_common.hpp"
#include "executors/logs/pacing.hpp"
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
    /// Each turn logs into a folder of its own; the session id is found there.
    boost::asio::awaitable<SpawnedProcess> spawn(std::filesystem::path current_dir, std::string prompt,
                                                 ExecutionEnv env) const;
    boost::asio::awaitable<SpawnedProcess> spawn_follow_up(std::filesystem::path current_dir, std::string prompt,
                                                           std::string session_id, ExecutionEnv env) const;
    void normalize_logs(std::shared_ptr<utils::msg_store::MsgStore> store, const std::filesystem::path& worktree) const;
    std::optional<std::filesystem::path> default_mcp_config_path() const;
    AvailabilityInfo get_availability_info() const;
};

/// The session id in the name of a log file Copilot writes: the UUID of "<uuid>.log" or
/// "session-<uuid>.log" exactly as written; nothing for any other name (or one that is
/// not UTF-8).
std::optional<std::string> copilot_session_id_from_log_name(std::string_view file_name);

/// The prefix of the line that carries the session id in a run's standard output.
inline constexpr std::string_view kCopilotSessionPrefix = "[copilot-session] ";
// What Copilot puts before the session UUID in its log's file name.
inline constexpr std::string_view kCopilotSessionLogPrefix = "session-";

/// A new owner-only log folder for one turn: Orvanta's temporary folder, "copilot_logs",
/// the working folder's last component and a fresh UUID. Throws ExecutorError (Io).
boost::asio::awaitable<std::filesystem::path> create_copilot_log_dir(std::filesystem::path current_dir);

/// Removes terminal escape sequences from every line, in place.
void strip_ansi_from_lines(std::vector<std::string>& lines);

/// Starts, on `ex`, the standard-output task (session lines out, the rest as assistant
/// messages) and the error-output task over the store, sharing one entry counter.
void normalize_copilot_logs(const boost::asio::any_io_executor& ex, std::shared_ptr<utils::msg_store::MsgStore> store,
                            logs::Pacing pacing = {});

/// The session id of the newest "<uuid>.log" directly in `log_dir`, or nothing.
std::optional<std::string> newest_copilot_session_log(const std::filesystem::path& log_dir);

/// Watches `log_dir` (listed on the blocking pool, every `interval`, first at once) for
/// Copilot's "<uuid>.log" (the newest when there are several) and injects "[copilot-session] <id>" into the captured output
/// through `appender`. Gives the id, or nothing when `limit` passes first (logged as an
/// error; the agent runs on without an id). Never fails.
/// Once `output_closed` is set (the agent closed its own output), the search gives up
/// after `after_close` more: the captured output stays open while the watcher lives.
boost::asio::awaitable<std::optional<std::string>> watch_copilot_session_log(
    std::filesystem::path log_dir, StdoutAppender appender,
    std::chrono::milliseconds limit = std::chrono::seconds(600),
    std::chrono::milliseconds interval = std::chrono::milliseconds(200),
    std::shared_ptr<const std::atomic<bool>> output_closed = nullptr,
    std::chrono::milliseconds after_close = std::chrono::seconds(3));

}  // namespace orvanta::executors
