#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "executors/agents/coding_agent.hpp"
#include "executors/profile_id.hpp"

namespace orvanta::services::setup {

/// The verdict of one sign-in probe.
struct LoginStatus {
    enum class Kind {
        LoggedIn,
        NotLoggedIn,
        Error,    ///< the probe itself failed (start, time limit, protocol)
        Unknown,  ///< the program ran but said nothing that tells either way
    };
    Kind kind = Kind::Error;
    std::string message;  ///< for Error and Unknown
};

/// The time limits of the probes.
struct ProbeLimits {
    std::chrono::milliseconds spawn{std::chrono::seconds(30)};
    std::chrono::milliseconds exit_signal{std::chrono::seconds(30)};
    std::chrono::milliseconds exit{std::chrono::seconds(10)};
    std::chrono::milliseconds codex_overall{std::chrono::seconds(15)};
};

/// The prompt the prompt probes send.
inline constexpr std::string_view kProbePrompt = "Say 'OK' and do nothing else.";

/// Runs `agent` on the probe prompt in a temporary folder of its own (removed
/// afterwards) and judges its sign-in from how the run ends.
boost::asio::awaitable<LoginStatus> run_prompt_probe(executors::CodingAgent agent, std::string probe_name,
                                                     ProbeLimits limits = {});
/// Starts Codex's app server and asks it for its authentication status.
boost::asio::awaitable<LoginStatus> check_codex_login(ProbeLimits limits = {});
/// The probe of a Claude Code, Gemini or Codex program.
boost::asio::awaitable<LoginStatus> check_login(executors::BaseCodingAgent agent, ProbeLimits limits = {});

struct CliLogin {
    bool logged_in = false;
    std::optional<std::string> error;
};
/// The answer of the sign-in check route; "CLI not supported yet" for other agents.
boost::asio::awaitable<CliLogin> check_cli_login(executors::BaseCodingAgent agent, ProbeLimits limits = {});

}  // namespace orvanta::services::setup
