#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "executors/profile_id.hpp"

namespace orvanta::services::setup {

/// An agent program the server can install at its pinned version.
struct CliInfo {
    std::string_view command;
    std::string_view npm_package;
    std::string_view version;
    std::string_view login_instructions;
};

/// The row of an installable agent; none for the others.
std::optional<CliInfo> cli_info(executors::BaseCodingAgent agent);

struct CliInstalled {
    std::optional<bool> installed;
    std::optional<std::string> version;
};

struct CliInstallResult {
    bool success = false;
    std::optional<std::string> error;
};

/// A program's presence as its version command tells it.
struct ProgramCheck {
    bool installed = false;
    std::optional<std::string> version;
};

/// Limits of the child programs: a version command, and an installation.
inline constexpr std::chrono::seconds kVersionLimit{30};
inline constexpr std::chrono::minutes kInstallLimit{10};
/// The model list asks the cloud service: a network round trip or two.
inline constexpr std::chrono::seconds kModelListLimit{60};

/// "{command} --version" through the user's shell; never fails.
boost::asio::awaitable<CliInstalled> check_cli_installed(executors::BaseCodingAgent agent,
                                                         std::chrono::milliseconds limit = kVersionLimit);
/// "npm install -g {package}@{version}" through the user's shell.
boost::asio::awaitable<CliInstallResult> install_cli(executors::BaseCodingAgent agent,
                                                     std::chrono::milliseconds limit = kInstallLimit);
/// The sign-in steps, or "This CLI is not supported yet.".
std::string get_cli_instructions(executors::BaseCodingAgent agent);

/// The model list of the maker's agent: "{program} list-models" through the user's
/// shell with the cloud sign-in in its environment, its output cut from the first
/// "{". Throws executors::KivCliError (program missing, no sign-in, the run failed).
boost::asio::awaitable<std::string> kiv_cli_models_document(std::chrono::milliseconds limit = kModelListLimit);

/// "npx --version" through the user's shell.
boost::asio::awaitable<ProgramCheck> check_npx(std::chrono::milliseconds limit = kVersionLimit);
/// git's own "--version" line (blocking).
ProgramCheck check_git();

/// The outcome of one line run through the user's shell with no standard input.
struct ShellRun {
    std::optional<std::string> start_error;  ///< set when it could not run
    bool timed_out = false;
    bool success = false;
    std::string out;  ///< standard output, invalid UTF-8 replaced
    std::string err;  ///< standard error, invalid UTF-8 replaced
};
/// Each output keeps at most this many bytes; the rest is read and dropped.
inline constexpr std::size_t kCaptureLimit = 4 * 1024 * 1024;
/// Runs `line` in a process group of its own, with `env` on top of the server's
/// environment, and awaits it on the runtime (`utils::process::capture`: no thread
/// waits for it); the group is stopped when `limit` passes first.
boost::asio::awaitable<ShellRun> run_shell_line(std::string line, std::chrono::milliseconds limit,
                                                std::vector<std::pair<std::string, std::string>> env = {});

}  // namespace orvanta::services::setup
