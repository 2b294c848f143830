#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "executors/process_group.hpp"

namespace orvanta::local_deployment {

/// How long a stop gives the process group after each signal.
inline constexpr std::chrono::milliseconds kSignalGrace{2000};

/// Stops a process group: SIGINT, SIGTERM and SIGKILL in turn, each followed by up
/// to `kSignalGrace` for the leader to exit (the next signal follows as soon as it
/// has), then a forced kill of whatever is left of the group. Given the execution's id,
/// every process that still carries it is then ended the same way, in whatever group
/// or session it runs, and, given the run's worktree, every process the run started
/// that shed the marker but works in that folder. Call with the child's lock held.
/// Throws ContainerError (`KillFailed` when the group cannot be found).
boost::asio::awaitable<void> kill_process_group(executors::ProcessGroupChild& child,
                                                std::chrono::milliseconds grace = kSignalGrace,
                                                std::string execution_id = {},
                                                std::optional<std::filesystem::path> worktree = {});

}  // namespace orvanta::local_deployment
