#include "services/setup/agent_setup.hpp"

#include "services/git_cli.hpp"
#include "utils/blocking.hpp"
#include "utils/log.hpp"
#include "utils/shell.hpp"
#include "utils/text.hpp"

namespace orvanta::services::setup {

namespace asio = boost::asio;
using executors::BaseCodingAgent;

namespace {

auto log() { return utils::logger("services::setup::agent_setup"); }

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

std::string limit_text(std::chrono::milliseconds limit) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " seconds";
}

}  // namespace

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

asio::awaitable<ShellRun> run_shell_line(std::string line, std::chrono::milliseconds limit) {
    // The child gets no standard input: a program that asks a question fails rather than waits.
    auto cmd = utils::shell::get_shell_command("exec </dev/null; " + line);
    auto run = [cmd = std::move(cmd), limit]() -> ShellRun {
        ShellRun r;
        try {
            auto c = utils::process::run_capture(cmd, limit);
            r.timed_out = c.timed_out;
            r.success = c.success();
            r.out = utils::text::from_utf8_lossy(c.stdout_bytes);
            r.err = utils::text::from_utf8_lossy(c.stderr_bytes);
        } catch (const std::exception& e) {
            r.start_error = e.what();
        }
        return r;
    };
    co_return co_await utils::spawn_blocking(std::move(run));
}

asio::awaitable<CliInstalled> check_cli_installed(BaseCodingAgent agent, std::chrono::milliseconds limit) {
    const auto info = cli_info(agent);
    if (!info) {
        log()->warn("CLI check for unsupported agent: {}", variant_name(agent));
        co_return CliInstalled{};
    }
    auto r = co_await run_shell_line(std::string(info->command) + " --version", limit);
    CliInstalled answer;
    answer.installed = r.success;
    if (r.success) answer.version = std::string(utils::text::trim(r.out));
    co_return answer;
}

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

std::string get_cli_instructions(BaseCodingAgent agent) {
    if (auto info = cli_info(agent)) return std::string(info->login_instructions);
    return "This CLI is not supported yet.";
}

asio::awaitable<ProgramCheck> check_npx(std::chrono::milliseconds limit) {
    auto r = co_await run_shell_line("npx --version", limit);
    ProgramCheck check;
    check.installed = r.success;
    if (r.success) check.version = std::string(utils::text::trim(r.out));
    co_return check;
}

ProgramCheck check_git() {
    ProgramCheck check;
    try {
        check.version = GitCli().check_available();
        check.installed = true;
    } catch (const std::exception&) {
        check.version.reset();
    }
    return check;
}

}  // namespace orvanta::services::setup
