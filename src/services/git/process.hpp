#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvanta::services::git {

/// One child to run: program, arguments (without argv[0]), added environment.
struct ProcessSpec {
    std::filesystem::path program;
    std::vector<std::string> args;
    /// Set on top of the inherited environment, replacing a variable of the same name.
    std::vector<std::pair<std::string, std::string>> env;
    /// Working folder of the child; the server's own folder when empty.
    std::filesystem::path cwd;
    /// The whole process group is stopped when this passes.
    std::chrono::milliseconds timeout{std::chrono::minutes(10)};
};

struct ProcessResult {
    /// Exit code when the child exited; empty when a signal ended it.
    std::optional<int> exit_code;
    std::optional<int> term_signal;
    bool timed_out = false;
    std::string stdout_bytes;
    std::string stderr_bytes;

    bool success() const { return !timed_out && exit_code && *exit_code == 0; }
};

/// Failure to start or wait for a child; carries the system error's text.
class ProcessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Runs one child with standard input closed and both outputs captured
/// (`utils::process::run_capture`): the calling thread waits until it ends or its
/// deadline passes, then the whole group is stopped (the module's escalation).
/// Members of the group that hold an output after it exited are stopped as well.
/// Thread-safe.
ProcessResult run_process(const ProcessSpec& spec);

/// `name` found on PATH, the login shells' PATH merged in on a miss
/// (`utils::shell::resolve_executable_path_blocking`); empty when there is none.
std::optional<std::filesystem::path> find_executable(const std::string& name);

/// Text from bytes, every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

/// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

/// Leading and trailing ASCII white space removed.
std::string trim(std::string_view text);

}  // namespace orvanta::services::git
