/*
 * Runs the Amp command-line tool for one turn and feeds its output to the log processors. A first
 * turn starts a process and writes the prompt to its standard input; a follow-up first runs a
 * short fork command, reads the new thread id from its output and continues that thread. Standard
 * output is parsed by the Claude log processor in its Amp mode, and standard error has a processor
 * of its own. The tool counts as installed when its settings file exists.
 */
#include "executors/agents/amp.hpp"

#include "executors/error.hpp"
#include "executors/agents/claude/normalizer.hpp"
#include "executors/agents/prompt_turn.hpp"
#include "executors/logs/stderr_processor.hpp"
#include "utils/blocking.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"
#include "utils/shell.hpp"
#include "utils/text.hpp"

namespace orvanta::executors {

namespace asio = boost::asio;

// The first turn, the fork and the continuation all start from this builder, so a flag added here
// reaches all three. An unset dangerously_allow_all counts as off, and the overrides come last so
// that they apply to the complete command.
CommandBuilder Amp::build_command_builder() const {
    auto b = CommandBuilder("npx -y @sourcegraph/amp@0.0.1767830505-ga62310").params({"--execute", "--stream-json"});
    if (dangerously_allow_all.value_or(false)) b = std::move(b).extend_params({"--dangerously-allow-all"});
    return apply_overrides(std::move(b), *this);
}

// Returns the first line that is not blank, trimmed: "\n  T-1 \nmore" gives "T-1". Empty or blank
// output gives nullopt.
std::optional<std::string> amp_thread_id_from_fork_output(std::string_view output) {
    const std::string text = utils::text::from_utf8_lossy(output);
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // Without the npos test, end + 1 would wrap to 0 and a last line of spaces without a
        // newline would be read forever.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        line = utils::text::trim(line);
        if (!line.empty()) return std::string(line);
    }
    return std::nullopt;
}

// Amp runs with the server's environment: of the execution's variables it is given only
// the marker that lets a stop find what it starts.
asio::awaitable<SpawnedProcess> Amp::spawn(std::filesystem::path dir, std::string prompt, ExecutionEnv exec_env) const {
    std::string line = build_command_builder().build_initial();
    // The prompt travels over standard input, not as an argument, so its text needs no shell
    // quoting.
    std::string combined = append_prompt.combine_prompt(prompt);
    std::vector<std::pair<std::string, std::string>> env;
    prompt_turn::add_execution_marker(env, exec_env);
    ProcessGroupChild child = co_await prompt_turn::start(std::move(line), std::move(dir), std::move(env));
    co_await prompt_turn::write_and_close_stdin(child, std::move(combined));
    co_return SpawnedProcess{std::move(child), std::nullopt, std::nullopt};
}

// Takes two processes in sequence. With session S1, "threads fork S1" prints a new id such as T2,
// and "threads continue T2" then gets the prompt, so the turn runs in T2 and not in S1.
asio::awaitable<SpawnedProcess> Amp::spawn_follow_up(std::filesystem::path dir, std::string prompt,
                                                     std::string session_id, ExecutionEnv exec_env) const {
    // Nothing on standard input: the fork reads no prompt.
    const std::string fork_line = build_command_builder().build_follow_up({"threads", "fork", session_id}) + " </dev/null";
    utils::process::Command fork = utils::shell::get_shell_command(fork_line);
    // Copied, because `dir` is still needed to start the second process.
    fork.cwd = dir;
    utils::process::CaptureResult forked;
    try {
        // Only this short step is given a time limit; the continued turn below is started without
        // one.
        auto forking = utils::process::capture(std::move(fork), kAmpForkTimeout);
        forked = co_await std::move(forking);
    } catch (const utils::process::SpawnError& e) {
        // Turned into the executor's own error type. The code is the same whatever the cause, so
        // the details are in the message.
        throw ExecutorError::spawn_error(std::make_error_code(std::errc::no_such_file_or_directory), e.what());
    }
    const auto thread_id = amp_thread_id_from_fork_output(forked.stdout_bytes);
    // Without an id there is no thread to continue, so the follow-up ends before the second
    // process starts.
    if (!thread_id)
        throw ExecutorError::io(std::make_error_code(std::errc::io_error), "AMP threads fork did not return a thread id");
    utils::logger("executors::amp")->debug("AMP threads fork -> new thread id: {}", *thread_id);

    std::string line = build_command_builder().build_follow_up({"threads", "continue", *thread_id});
    std::string combined = append_prompt.combine_prompt(prompt);
    std::vector<std::pair<std::string, std::string>> env;
    prompt_turn::add_execution_marker(env, exec_env);
    ProcessGroupChild child = co_await prompt_turn::start(std::move(line), std::move(dir), std::move(env));
    co_await prompt_turn::write_and_close_stdin(child, std::move(combined));
    co_return SpawnedProcess{std::move(child), std::nullopt, std::nullopt};
}

void Amp::normalize_logs(std::shared_ptr<utils::msg_store::MsgStore> store,
                         const std::filesystem::path& worktree) const {
    amp_normalize_logs(utils::runtime::rt().executor(), std::move(store), worktree);
}

void amp_normalize_logs(const asio::any_io_executor& ex, std::shared_ptr<utils::msg_store::MsgStore> store,
                        const std::filesystem::path& worktree, logs::Pacing pacing) {
    // Numbering starts after the entries already in the store, and both processors are given this
    // provider, so that new entries do not take the numbers of earlier ones.
    logs::EntryIndexProvider provider = logs::EntryIndexProvider::start_from(*store);
    auto turns = store->take_output_in_turns();
    claude::ClaudeLogProcessor::process_logs(ex, store, std::move(turns.stdout_stream),
                                             utils::text::from_utf8_lossy(worktree.native()), provider,
                                             claude::ClaudeLogMode::Amp, pacing);
    // The last use of the store, the provider and the pacing, hence the moves; the call above
    // still needed them intact.
    logs::normalize_stderr_logs(ex, std::move(store), std::move(turns.stderr_stream), std::move(provider),
                                std::move(pacing));
}

std::optional<std::filesystem::path> Amp::default_mcp_config_path() const {
    return agent_files::in_home(std::filesystem::path(".config") / "amp" / "settings.json");
}

// Looks only for the settings file and runs nothing. A missing path and a missing file both give
// not_found, and `p` is tested before it is dereferenced.
AvailabilityInfo Amp::get_availability_info() const {
    if (auto p = default_mcp_config_path(); p && agent_files::exists(*p)) return AvailabilityInfo::installation_found();
    return AvailabilityInfo::not_found();
}

}  // namespace orvanta::executors
