#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

/// Every child process of the server starts, is awaited and is stopped here: a group
/// of its own, an environment copied for it, its exit awaited on the runtime (a pidfd;
/// no thread waits on a child), a deadline on every wait, the one escalation and the
/// one PATH search.
namespace orvanta::utils::process {

/// A child-process command line, not yet started: the program (a path, no PATH
/// search), its arguments after argv[0], and what callers add before starting it.
struct Command {
    std::string program;
    std::vector<std::string> args;
    /// Working folder of the child; the server's own when empty.
    std::optional<std::filesystem::path> cwd;
    /// Set on top of the inherited environment, replacing a variable of the same name.
    std::vector<std::pair<std::string, std::string>> env;

    bool operator==(const Command&) const = default;
};

/// Failure to start a child (the program is missing, not executable, ...).
class SpawnError : public std::runtime_error {
public:
    explicit SpawnError(const std::string& what, std::error_code code = {}) : std::runtime_error(what), code_(code) {}
    const std::error_code& code() const { return code_; }

private:
    std::error_code code_;
};

/// How a child ended.
struct ExitStatus {
    std::optional<int> code;    ///< set when the child exited
    std::optional<int> signal;  ///< set when a signal ended it

    bool success() const { return code && *code == 0; }
    bool operator==(const ExitStatus&) const = default;
};

/// What one standard stream of a child is: the server's own, the null device, or a pipe.
enum class Stream { Inherit, Null, Piped };

struct SpawnOptions {
    Stream in = Stream::Inherit;
    Stream out = Stream::Inherit;
    Stream err = Stream::Inherit;
    /// A terminal's path: the child leads a new session with it as its controlling
    /// terminal and as all three standard streams (the streams above are ignored).
    std::optional<std::string> terminal;
};

/// How long a group has to go after SIGKILL.
inline constexpr std::chrono::milliseconds kKillWait = std::chrono::seconds(5);

/// A started child that leads a process group of its own, with its piped standard
/// streams as asynchronous handles. A handle slot may be emptied by whoever takes the
/// stream. Destroying a child that was not reaped kills its group and leaves the
/// reaping to the runtime.
class Child {
public:
    using Pipe = boost::asio::posix::stream_descriptor;

    /// One step of a graceful stop: a signal to the group and how long to give it.
    struct StopStep {
        int signal;
        std::chrono::milliseconds grace;
    };
    /// The one escalation: SIGINT, then SIGTERM, each with `grace` (SIGKILL follows,
    /// with kKillWait).
    static std::vector<StopStep> stop_steps(std::chrono::milliseconds grace);
    /// The escalation with two seconds of grace after each signal.
    static std::vector<StopStep> default_stop_steps();

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& o) noexcept;
    Child& operator=(Child&& o) noexcept;
    ~Child();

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
    /// Closes the child's standard input, then awaits its exit up to `deadline`;
    /// nothing when it is still running then.
    boost::asio::awaitable<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds deadline);
    /// A descriptor of the waiter's own, registered on the child's executor, that reads
    /// as ready once the child has exited (a duplicate of its pidfd): for a waiter that
    /// must not hold the child while it waits. Nothing once the child is reaped, or where
    /// the kernel gives no pidfd.
    std::optional<Pipe> exit_watch() const;

    /// Sends `sig` to the whole group; false when the group no longer exists.
    bool signal_group(int sig);
    /// SIGKILL to the whole group, then awaits the leader (up to kKillWait).
    boost::asio::awaitable<std::optional<ExitStatus>> kill();
    /// Sends each step's signal to the group and awaits its grace for the leader; SIGKILL
    /// when it outlives them all. Once the leader is gone, SIGKILL goes to what is left
    /// of its group. Gives the leader's status (nothing only when even SIGKILL did not
    /// end it within kKillWait).
    boost::asio::awaitable<std::optional<ExitStatus>> stop_group(std::vector<StopStep> steps = default_stop_steps());

    /// Forgets the child without a signal: it keeps running, and the orphan reaper
    /// reaps it once it ends. Only for a program the user keeps open past every
    /// reasonable limit.
    void disown();

    /// The status once reaped.
    const std::optional<ExitStatus>& exit_status() const { return status_; }

private:
    friend Child spawn(const boost::asio::any_io_executor& ex, const Command& cmd, const SpawnOptions& options);
    Child(boost::asio::any_io_executor ex, pid_t pid, int pidfd) : ex_(std::move(ex)), pid_(pid), pidfd_(pidfd) {}
    void release();

    boost::asio::any_io_executor ex_;
    pid_t pid_ = -1;
    int pidfd_ = -1;  ///< readable once the child has exited; -1 where the kernel has none
    std::optional<ExitStatus> status_;
    std::optional<Pipe> stdin_;
    std::optional<Pipe> stdout_;
    std::optional<Pipe> stderr_;
};

/// Marks `fd` close-on-exec, for descriptors a library opens without the flag (Asio's
/// sockets); false when the system refused. `spawn` closes every descriptor above the
/// three streams in the child in any case; the flag keeps them from any other exec.
bool set_close_on_exec(int fd) noexcept;

/// Starts `cmd` (no PATH search: see `find_in_path`) as the leader of a new process
/// group (or session, for a terminal), with the environment of `child_environment`, no
/// signal blocked and SIGPIPE, SIGINT and SIGTERM at their default handling whatever
/// the server inherited, and no descriptor open but its three streams. Pipes are
/// registered on `ex`. Throws SpawnError when the system refuses the start or a value
/// holds a NUL character.
Child spawn(const boost::asio::any_io_executor& ex, const Command& cmd, const SpawnOptions& options = {});

/// Makes the server the subreaper of everything it starts: a process whose parent
/// goes before it (a tool that left its session and its environment behind) becomes
/// the server's child, which the server can still find and end. False when the
/// system refused.
bool become_child_subreaper();

/// Whether `pid` is a child that `spawn` started and that has not been reaped: its
/// exit belongs to its `Child`, never to the orphan reaper.
bool is_own_child(pid_t pid);

/// Reaps the children that ended and that `spawn` never started (orphans the server
/// adopted as their subreaper), without touching one a `Child` waits for. Gives how
/// many it reaped.
std::size_t reap_adopted_orphans();

/// Reaps adopted orphans on `ex` every `interval`, for the life of the process.
void start_orphan_reaper(const boost::asio::any_io_executor& ex, std::chrono::milliseconds interval);

/// What the runtime does with a watched child once its limit has passed.
enum class AtLimit {
    Stop,   ///< the group is stopped (the escalation) and the end reports a time-out
    LetGo,  ///< the child is left running (an editor the user keeps open); still reaped
};

/// Hands `child` to the runtime: its exit is awaited there (no thread waits on it) up to
/// `limit`, and `on_end` gets its status, or nothing when the limit passed first. A
/// child let go at its limit is reaped when it ends, for up to a day more.
void watch_in_background(Child child, std::chrono::milliseconds limit, AtLimit at_limit,
                         std::function<void(std::optional<ExitStatus>)> on_end = {});

struct CaptureResult {
    std::optional<int> exit_code;    ///< set when the child exited
    std::optional<int> term_signal;  ///< set when a signal ended it
    bool timed_out = false;
    std::string stdout_bytes;
    std::string stderr_bytes;

    bool success() const { return !timed_out && exit_code && *exit_code == 0; }
};

struct CaptureOptions {
    Stream input = Stream::Inherit;
    /// Bytes kept of each output; the rest is read and dropped.
    std::size_t output_limit = std::numeric_limits<std::size_t>::max();
    /// How the group is stopped once the time-out has passed; none: SIGKILL at once.
    std::vector<Child::StopStep> stop_steps = Child::default_stop_steps();
};

/// Runs `cmd` with both outputs captured until it has exited or `timeout` has passed,
/// then stops its group with `options.stop_steps`. Members of the group that still
/// hold an output half a second after the leader exited are killed. Throws SpawnError
/// when it cannot start.
boost::asio::awaitable<CaptureResult> capture(Command cmd, std::chrono::milliseconds timeout,
                                              CaptureOptions options = {});
/// `capture` from synchronous code, through the runtime bridge: the calling thread
/// waits on the result, the child is awaited on the runtime.
CaptureResult run_capture(const Command& cmd, std::chrono::milliseconds timeout, CaptureOptions options = {});

/// The server's environment as a child gets it: the process environment copied under
/// its lock, PATH as `search_path` gives it, and `cmd.env` applied on top.
std::vector<std::string> child_environment(const Command& cmd);

/// The PATH children get and programs are searched on: the process's PATH (the
/// system's default path when unset) with the entries the login shells added
/// (`add_login_path`).
std::string search_path();

/// Merges the login shells' PATH `fresh` into the search path, never into the process
/// environment (other threads read that unguarded). Gives the search path before and
/// after when that changed it; nothing when it did not.
std::optional<std::pair<std::string, std::string>> add_login_path(std::string_view fresh);

/// Forgets what the login shells added, so that the search path is the process's PATH
/// again (a test's own PATH).
void clear_login_path();

/// Entries of `first`, then of `second`, without empty entries and repeats of a path
/// (compared component by component).
std::string merge_paths(std::string_view first, std::string_view second);

/// Whether two paths name the same path component by component ("/usr/bin",
/// "/usr/bin/" and "/usr//bin" do).
bool same_path(std::string_view a, std::string_view b);

/// The one PATH search: a name with a slash is checked as a path (made absolute), any
/// other is joined to each entry of `search_path` (empty entries, which would mean the
/// current folder, are passed over); the first regular file the user may execute wins.
/// Nothing, with `error` ENOENT, or EACCES when only files that may not run were met.
std::optional<std::filesystem::path> find_program(const std::string& name, int& error);
/// `find_program` without the reason.
std::optional<std::filesystem::path> find_in_path(const std::string& name);

}  // namespace orvanta::utils::process
