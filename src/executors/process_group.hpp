#pragma once

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "utils/process.hpp"

namespace orvanta::executors {

/// How a child ended.
struct ExitStatus {
    std::optional<int> code;    ///< set when the child exited
    std::optional<int> signal;  ///< set when a signal ended it

    bool success() const { return code && *code == 0; }
    bool operator==(const ExitStatus&) const = default;
};

enum class StdinMode { Null, Piped };

/// A started child that leads a process group of its own, with its standard streams
/// as asynchronous pipe handles. A handle slot may be emptied by whoever takes the
/// stream (an executor that reads the agent's output itself). Destroying a child that
/// was not reaped kills its group.
class ProcessGroupChild {
public:
    using Pipe = boost::asio::posix::stream_descriptor;

    ProcessGroupChild(const ProcessGroupChild&) = delete;
    ProcessGroupChild& operator=(const ProcessGroupChild&) = delete;
    ProcessGroupChild(ProcessGroupChild&& o) noexcept;
    ProcessGroupChild& operator=(ProcessGroupChild&& o) noexcept;
    ~ProcessGroupChild();

    /// The child's process id, which is also its process group id.
    pid_t id() const { return pid_; }
    const boost::asio::any_io_executor& get_executor() const { return ex_; }

    std::optional<Pipe>& stdin_slot() { return stdin_; }
    std::optional<Pipe>& stdout_slot() { return stdout_; }
    std::optional<Pipe>& stderr_slot() { return stderr_; }
    std::optional<Pipe> take_stdin() { return std::exchange(stdin_, std::nullopt); }
    std::optional<Pipe> take_stdout() { return std::exchange(stdout_, std::nullopt); }
    std::optional<Pipe> take_stderr() { return std::exchange(stderr_, std::nullopt); }

    /// The exit status when the child has exited (reaping it), without waiting.
    std::optional<ExitStatus> try_wait();
    /// Closes the child's standard input, then waits for its exit up to `deadline`;
    /// nothing when it is still running then.
    boost::asio::awaitable<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds deadline);

    /// Sends `sig` to the whole group; false when the group no longer exists.
    bool signal_group(int sig);
    /// SIGKILL to the whole group, then waits for the leader (up to 5 seconds).
    boost::asio::awaitable<std::optional<ExitStatus>> kill();

    /// One step of a graceful stop: a signal and how long to give the group after it.
    struct StopStep {
        int signal;
        std::chrono::milliseconds grace;
    };
    /// Interrupt, then terminate, each with two seconds of grace.
    static std::vector<StopStep> default_stop_steps();
    /// Sends each step's signal to the group and waits its grace for the leader; SIGKILL
    /// when it outlives them all. Gives the leader's status (nothing only when even
    /// SIGKILL did not end it within 5 seconds).
    boost::asio::awaitable<std::optional<ExitStatus>> stop_group(std::vector<StopStep> steps = default_stop_steps());

    /// The status once reaped.
    const std::optional<ExitStatus>& exit_status() const { return status_; }

private:
    friend ProcessGroupChild spawn_process_group(const boost::asio::any_io_executor& ex,
                                                 const utils::process::Command& cmd, StdinMode stdin_mode);
    ProcessGroupChild(boost::asio::any_io_executor ex, pid_t pid) : ex_(std::move(ex)), pid_(pid) {}
    void release();

    boost::asio::any_io_executor ex_;
    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
    std::optional<Pipe> stdin_;
    std::optional<Pipe> stdout_;
    std::optional<Pipe> stderr_;
};

/// The environment variable through which every process of an execution (the
/// group's leader and whatever it starts) carries the execution's id.
inline constexpr std::string_view kExecutionMarkerVar = "ORVANTA_EXECUTION_ID";

/// A text naming the process `pid` that no later process reusing the id can share:
/// the boot's id and the process's start time in clock ticks. Nothing when there is
/// no such process.
std::optional<std::string> process_identity(pid_t pid);

/// An execution that an earlier run of the server left "running".
struct InterruptedExecution {
    std::string execution_id;           ///< the value of its processes' marker
    std::optional<pid_t> group_id;      ///< the process group recorded for it
    std::optional<std::string> leader;  ///< the recorded process_identity() of that group's leader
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
    std::chrono::milliseconds kill_wait = std::chrono::seconds(5));

/// Ends every process that still carries the marker `execution_id` once its own group
/// is gone (a tool of the agent may have started a session of its own): the group of
/// each gets each step's signal, then SIGKILL with `kill_wait` to go. Gives the groups
/// signalled; empty, after one look at the process table, when nothing carries it.
boost::asio::awaitable<std::vector<pid_t>> end_marked_groups(
    std::string execution_id,
    std::vector<ProcessGroupChild::StopStep> steps = ProcessGroupChild::default_stop_steps(),
    std::chrono::milliseconds kill_wait = std::chrono::seconds(5));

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
