/*
 * Runs helper programs and turns their outcome into small answers about what is installed, which
 * models exist and how to sign in. cli_info is the shared table: the version check, the
 * installation and the instructions look an agent up there first and treat a missing row as
 * unsupported. Shell commands go through run_shell_line, which reports a failed start, a timeout
 * or a bad exit as fields of ShellRun. The callers then turn these into an answer, or into a
 * KivCliError for the model list. The git check stands apart, being synchronous and using GitCli.
 */
#include "services/setup/agent_setup.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "executors/agents/kivcli.hpp"
#include "executors/agents/kivcli/messages.hpp"
#include "executors/command.hpp"
#include "executors/error.hpp"
#include "executors/process_group.hpp"
#include "services/git/cli.hpp"
#include "utils/blocking.hpp"
#include "utils/log.hpp"
#include "utils/shell.hpp"
#include "utils/text.hpp"

namespace orvanta::services::setup {

namespace asio = boost::asio;
using executors::BaseCodingAgent;

namespace {

auto log() { return utils::logger("services::setup::agent_setup"); }

// Used for the log line only. The switch has no default, so a compiler can warn when an enumerator
// is added; the return after it covers a value outside the enumerators.
std::string_view variant_name(BaseCodingAgent agent) {
    switch (agent) {
        case BaseCodingAgent::ClaudeCode: return "ClaudeCode";
        case BaseCodingAgent::Amp: return "Amp";
        case BaseCodingAgent::Gemini: return "Gemini";
        case BaseCodingAgent::Codex: return "Codex";
        case BaseCodingAgent::Opencode: return "Opencode";
        case BaseCodingAgent::Cursor: return "Cursor";
        case BaseCodingAgent::QwenCode: return "QwenCode";
        case BaseCodingAgent::Copilot: return "Copilot";
        case BaseCodingAgent::KivCli: return "KivCli";
    }
    return "Unknown";
}

// Whole seconds only, the rest is cut off: 10 minutes gives "600 seconds", 1500 ms gives "1
// seconds".
std::string limit_text(std::chrono::milliseconds limit) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " seconds";
}

}  // namespace

// The views in a row point at string literals, so a copied row stays valid for the life of the
// program; a row built from a temporary string would dangle. The Codex version is also written out
// in the command line of check_codex_login, which does not read this table.
std::optional<CliInfo> cli_info(BaseCodingAgent agent) {
    switch (agent) {
        case BaseCodingAgent::ClaudeCode:
            return CliInfo{"claude", "@anthropic-ai/claude-code", "2.0.54",
                           "1. Open your terminal app and run: claude\n"
                           "2. Follow the Anthropic instructions in the terminal to log in"};
        case BaseCodingAgent::Gemini:
            return CliInfo{"gemini", "@google/gemini-cli", "0.20.0",
                           "1. Open your terminal app and run: gemini\n"
                           "2. Follow the Google instructions in the terminal to log in"};
        case BaseCodingAgent::Codex:
            return CliInfo{"codex", "@openai/codex", "0.63.0",
                           "1. Open your terminal app and run: codex\n"
                           "2. Follow the OpenAI instructions in the terminal to log in"};
        default: return std::nullopt;
    }
}

// The parameters are taken by value because the coroutine outlives the call expression: references
// to a caller's temporaries could dangle after the first suspension.
asio::awaitable<ShellRun> run_shell_line(std::string line, std::chrono::milliseconds limit,
                                         std::vector<std::pair<std::string, std::string>> env) {
    auto cmd = utils::shell::get_shell_command(line);
    for (auto& e : env) cmd.env.push_back(std::move(e));
    // No standard input: a program that asks a question fails rather than waits.
    utils::process::CaptureOptions options;
    options.input = utils::process::Stream::Null;
    options.output_limit = kCaptureLimit;
    ShellRun r;
    utils::process::CaptureResult captured;
    try {
        // The call and the await are both inside the try, so a SpawnError from either becomes
        // start_error. Other exceptions pass on to the caller.
        auto running = utils::process::capture(std::move(cmd), limit, options);
        captured = co_await std::move(running);
    } catch (const utils::process::SpawnError& e) {
        r.start_error = executors::ExecutorError::spawn_error(e.code()).what();
    }
    // After a failed start the other fields keep their defaults, so success is false as well.
    // Callers that want the reason must test start_error first, then timed_out, then success.
    if (r.start_error) co_return r;
    r.timed_out = captured.timed_out;
    r.success = captured.success();
    r.out = utils::text::from_utf8_lossy(captured.stdout_bytes);
    r.err = utils::text::from_utf8_lossy(captured.stderr_bytes);
    co_return r;
}

asio::awaitable<CliInstalled> check_cli_installed(BaseCodingAgent agent, std::chrono::milliseconds limit) {
    const auto info = cli_info(agent);
    if (!info) {
        log()->warn("CLI check for unsupported agent: {}", variant_name(agent));
        // Both fields stay empty, which tells "not checked" apart from installed being false.
        co_return CliInstalled{};
    }
    auto r = co_await run_shell_line(std::string(info->command) + " --version", limit);
    CliInstalled answer;
    // A shell that could not start also gives false here; the reason is not passed on.
    answer.installed = r.success;
    // Trimming removes the line end that a version command prints: "1.2.3\n" becomes "1.2.3".
    if (r.success) answer.version = std::string(utils::text::trim(r.out));
    co_return answer;
}

// The answer carries either success or an error text, never both.
asio::awaitable<CliInstallResult> install_cli(BaseCodingAgent agent, std::chrono::milliseconds limit) {
    const auto info = cli_info(agent);
    CliInstallResult answer;
    if (!info) {
        answer.error = "CLI not supported";
        co_return answer;
    }
    const std::string spec = std::string(info->npm_package) + "@" + std::string(info->version);
    auto r = co_await run_shell_line("npm install -g " + utils::shell::quote_word(spec).value_or(spec), limit);
    if (r.start_error) {
        answer.error = "Failed to run npm install: " + *r.start_error;
    } else if (r.timed_out) {
        answer.error = "Installation failed: npm did not finish within " + limit_text(limit);
    } else if (!r.success) {
        answer.error = "Installation failed: " + r.err;
    } else {
        answer.success = true;
    }
    co_return answer;
}

// Three steps in a fixed order, each with its own error kind: find the program, read the sign-in,
// run the command. A missing program is therefore reported before a missing sign-in.
asio::awaitable<std::string> kiv_cli_models_document(std::chrono::milliseconds limit) {
    using executors::KivCliError;
    const executors::KivCli settings{};
    std::string program;
    std::optional<std::string> missing;
    try {
        program = co_await settings.get_exec_path();
    } catch (const executors::ExecutorError& e) {
        missing = e.what();
    }
    if (missing) throw KivCliError(KivCliError::Kind::ExecutableMissing, *missing);
    // The three variables of the agent's own runs; only the token can be missing.
    auto read_env = [] { return executors::KivCli::agent_env(); };
    std::vector<std::pair<std::string, std::string>> env;
    bool signed_in = true;
    try {
        // Runs on the blocking pool so that reading the sign-in does not hold up the thread that
        // drives this coroutine.
        env = co_await utils::spawn_blocking(std::move(read_env));
    } catch (const executors::ExecutorError&) {
        signed_in = false;
    }
    if (!signed_in) {
        throw KivCliError(KivCliError::Kind::Authentication, "Access token not found. Please sign in to Palvirex.");
    }
    // Tells the program that the terminal has no special abilities, which discourages colour codes
    // in the output cut below.
    env.emplace_back("TERM", "dumb");
    // The found program is a path of this machine: one shell word, whatever it holds.
    auto r = co_await run_shell_line(executors::shell_word(program) + " list-models", limit, std::move(env));
    if (r.start_error) throw KivCliError(KivCliError::Kind::CommandFailed, "Failed to execute command: " + *r.start_error);
    if (r.timed_out) {
        throw KivCliError(KivCliError::Kind::CommandFailed,
                          "Command failed: list-models did not finish within " + limit_text(limit));
    }
    if (!r.success) throw KivCliError(KivCliError::Kind::CommandFailed, "Command failed: " + r.err);
    // The text is cut, not parsed, so a caller must still expect invalid JSON.
    co_return std::string(executors::kivcli::extract_json_from_output(r.out));
}

std::string get_cli_instructions(BaseCodingAgent agent) {
    if (auto info = cli_info(agent)) return std::string(info->login_instructions);
    return "This CLI is not supported yet.";
}

asio::awaitable<ProgramCheck> check_npx(std::chrono::milliseconds limit) {
    auto r = co_await run_shell_line("npx --version", limit);
    ProgramCheck check;
    check.installed = r.success;
    // Filled on success only, so a version is never present without installed.
    if (r.success) check.version = std::string(utils::text::trim(r.out));
    co_return check;
}

// Holds the calling thread while git runs, so a coroutine should hand it to the blocking pool.
ProgramCheck check_git() {
    ProgramCheck check;
    try {
        // Assigned before installed is set: a throw here leaves installed false.
        check.version = GitCli().check_available();
        check.installed = true;
    } catch (const std::exception&) {
        check.version.reset();
    }
    return check;
}

}  // namespace orvanta::services::setup
