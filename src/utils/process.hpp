#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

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
    using std::runtime_error::runtime_error;
};

/// The standard streams of a child about to start. A descriptor of -1 leaves the
/// server's own stream in place; `null_input` reads standard input from /dev/null.
struct ChildStdio {
    int in = -1;
    int out = -1;
    int err = -1;
    bool null_input = false;
};

/// The server's environment with `cmd.env` applied on top.
std::vector<std::string> child_environment(const Command& cmd);

/// Starts `cmd` (no PATH search) in a process group of its own, with `stdio` as its
/// standard streams, no signal blocked and SIGPIPE, SIGINT and SIGTERM at their
/// default handling whatever the server inherited. Returns the child's pid, or -1
/// with `error` set to the reason the system gave. Descriptors stay open here; the
/// caller closes its ends.
int spawn_in_new_group(const Command& cmd, const ChildStdio& stdio, std::error_code& error);

struct CaptureResult {
    std::optional<int> exit_code;    ///< set when the child exited
    std::optional<int> term_signal;  ///< set when a signal ended it
    bool timed_out = false;
    std::string stdout_bytes;
    std::string stderr_bytes;

    bool success() const { return !timed_out && exit_code && *exit_code == 0; }
};

/// Runs `cmd` in a process group of its own with standard input inherited and both
/// outputs captured, until it has exited and closed its outputs or `timeout` has
/// passed; then the whole group is killed (SIGKILL) and reaped. Blocks the calling
/// thread; call it from the blocking pool. Throws SpawnError when it cannot start.
CaptureResult run_capture(const Command& cmd, std::chrono::milliseconds timeout);

}  // namespace orvanta::utils::process
