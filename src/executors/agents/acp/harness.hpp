#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "executors/approvals.hpp"
#include "executors/env.hpp"
#include "executors/agents/spawned.hpp"

// Runs a coding agent that speaks the Agent Client Protocol on its standard input and
// output, for one turn: the child through the user's shell as a process group, a
// protocol peer on its pipes, a new session (seeded with the stored history for a
// follow-up), the prompt, and every event as a line of the process's standard output.
namespace orvanta::executors::acp {

/// What differs between the agents driven through the harness.
struct AcpAgentHarness {
    /// The folder of ~/.orvanta that keeps this agent's session histories.
    std::string session_namespace;
    /// The authentication method to use when the agent refuses a session for want of one
    /// and offers this method; none: the refusal ends the run.
    std::optional<std::string> auth_method;
};

/// Everything one run starts from.
struct AcpRun {
    std::filesystem::path current_dir;
    std::string prompt;
    std::string command_line;
    /// The history id of the turn that a follow-up continues; none for a first turn.
    std::optional<std::string> resume_session_id;
    /// Asked for every permission request when set; otherwise the harness answers itself.
    std::shared_ptr<ExecutorApprovalService> approvals;
    /// Only the execution's marker reaches the child: the agent runs in the server's own
    /// environment otherwise.
    ExecutionEnv env;
};

/// Who answers the agent's permission requests: nobody (the harness chooses at once)
/// when the profile runs in yolo mode, which the agents announce but still ask under;
/// the user through `approvals` otherwise.
std::shared_ptr<ExecutorApprovalService> permission_service(std::optional<bool> yolo,
                                                            std::shared_ptr<ExecutorApprovalService> approvals);

/// Starts the child and the session. Returns once the child runs and the session task
/// has started, without waiting for any protocol message. The finish signal carries
/// Failure when the session cannot be created or the prompt fails, ProgramEnded when the
/// connection was lost before the prompt's answer, Success otherwise; an interrupt sends
/// "session/cancel". Throws ExecutorError; a child that was started is
/// stopped (its whole group) before the error is thrown.
boost::asio::awaitable<SpawnedProcess> spawn(const AcpAgentHarness& harness, AcpRun run);

/// The second half of `spawn` on a started child: takes its pipes, puts the log pipe in
/// place and starts the session. On failure the child's process group is stopped and
/// waited for, then the ExecutorError is thrown.
boost::asio::awaitable<SpawnedProcess> bootstrap_acp_connection(const AcpAgentHarness& harness, AcpRun run,
                                                                ProcessGroupChild child);

}  // namespace orvanta::executors::acp
