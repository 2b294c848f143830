#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "utils/process.hpp"

namespace orvanta::executors {

/// How a child ended.
using ExitStatus = utils::process::ExitStatus;

enum class StdinMode { Null, Piped };

/// A started child that leads a process group of its own (`utils::process::Child`).
using ProcessGroupChild = utils::process::Child;

/// The environment variable through which every process of an execution (the
/// group's leader and whatever it starts) carries the execution's id.
inline constexpr std::string_view kExecutionMarkerVar = "ORVANTA_EXECUTION_ID";

/// A text naming the process `pid` that no later process reusing the id can share:
/// the boot's id and the process's start time in clock ticks. Nothing when there is
/// no such process.
std::optional<std::string> process_identity(pid_t pid);

/// An execution whose processes are to be ended: one that an earlier run of the
/// server left "running", or one of this server's that ends now.
struct InterruptedExecution {
    std::string execution_id;           ///< the value of its processes' marker
    std::optional<pid_t> group_id;      ///< the process group recorded for it
    std::optional<std::string> leader;  ///< the recorded process_identity() of that group's leader
    /// The run's worktree, for a run of this server: a process that shed the marker
    /// (a cleared environment, a session of its own) is still the run's when it works
    /// inside this folder and descends from the run's leader, or was adopted by the
    /// server as its subreaper once its parents went. Not for an earlier server's run:
    /// what it left is nobody's child here, and the user's own programs may work in
    /// the same folder.
    std::optional<std::filesystem::path> worktree;
};

/// Ends what is left of `executions`: every process group whose recorded leader is
/// still the same process, and the group of every process that carries one of their
/// markers. Each step's signal goes to those groups, then the step's grace passes or
/// they are all gone; SIGKILL follows, with `kill_wait` to go. A group found once
/// is followed while it keeps a live member (its id cannot pass to another group
/// before then); a group whose recorded leader is gone and whose members carry no
/// marker is not ours to signal, and neither is the server's own group. Gives the
/// groups that were signalled.
boost::asio::awaitable<std::vector<pid_t>> end_interrupted_groups(
    std::vector<InterruptedExecution> executions,
    std::vector<ProcessGroupChild::StopStep> steps = ProcessGroupChild::default_stop_steps(),
    std::chrono::milliseconds kill_wait = utils::process::kKillWait);

/// Ends every process that still carries the marker `execution_id` once its own group
/// is gone (a tool of the agent may have started a session of its own): the group of
/// each gets each step's signal, then SIGKILL with `kill_wait` to go. Gives the groups
/// signalled; empty, after one look at the process table, when nothing carries it.
boost::asio::awaitable<std::vector<pid_t>> end_marked_groups(
    std::string execution_id,
    std::vector<ProcessGroupChild::StopStep> steps = ProcessGroupChild::default_stop_steps(),
    std::chrono::milliseconds kill_wait = utils::process::kKillWait);
/// As above for one run of this server, found also by its leader `group_id` and its
/// `worktree` (see InterruptedExecution), and `known`: groups found as the run's
/// before its leader went (see descendant_groups), followed while they have a member.
boost::asio::awaitable<std::vector<pid_t>> end_run_groups(
    InterruptedExecution run, std::vector<ProcessGroupChild::StopStep> steps = ProcessGroupChild::default_stop_steps(),
    std::chrono::milliseconds kill_wait = utils::process::kKillWait, std::set<pid_t> known = {});

/// The process groups, other than the leader's own and the server's, that hold a live
/// descendant of `leader` (a child of this server). While the leader lives, this finds
/// a tool that started a session of its own, cleared its environment and left the
/// worktree: once the leader is gone it is an orphan like any other.
std::set<pid_t> descendant_groups(pid_t leader);

/// SIGKILL, without a grace, to every group that holds a process of `executions`
/// (found as `end_interrupted_groups` finds them), again while any is found, for up
/// to `limit`. Blocks the calling thread: for a server that exits right after.
/// Gives the groups signalled.
std::vector<pid_t> kill_groups_now(const std::vector<InterruptedExecution>& executions,
                                   std::chrono::milliseconds limit);

/// Ignores SIGPIPE for the whole process (once), so that a write to a closed child pipe
/// is an error to handle rather than the end of the server.
void ignore_sigpipe();

/// Starts `cmd` (program path, arguments, working folder, environment on top of the
/// server's own) as the leader of a new process group, with standard output and error
/// piped and standard input piped or the null device. The pipes are registered on `ex`.
/// Throws ExecutorError::spawn_error when the system refuses the start.
ProcessGroupChild spawn_process_group(const boost::asio::any_io_executor& ex, const utils::process::Command& cmd,
                                      StdinMode stdin_mode = StdinMode::Piped);

}  // namespace orvanta::executors
