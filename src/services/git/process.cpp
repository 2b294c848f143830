/*
 * Hands a child process to run_capture and translates its outcome into this module's own result
 * and error types, so callers never meet a SpawnError. The other functions here pass the search
 * for a program and the UTF-8 work on to the shared utilities; only trim does its own work.
 */
#include "services/git/process.hpp"

#include "utils/process.hpp"
#include "utils/shell.hpp"
#include "utils/text.hpp"

namespace orvanta::services::git {

ProcessResult run_process(const ProcessSpec& spec) {
    utils::process::Command cmd;
    cmd.program = spec.program.string();
    cmd.args = spec.args;
    cmd.env = spec.env;
    if (!spec.cwd.empty()) cmd.cwd = spec.cwd;
    utils::process::CaptureOptions options;
    options.input = utils::process::Stream::Null;
    utils::process::CaptureResult r;
    try {
        r = utils::process::run_capture(cmd, spec.timeout, options);
    } catch (const utils::process::SpawnError& e) {
        // A NUL would silently cut the value short in the child: refused before it starts.
        if (e.code() == std::errc::invalid_argument) throw ProcessError("argument contains a NUL character");
        throw ProcessError(e.code().message());
    }
    ProcessResult result;
    // A non-zero exit, a signal or a timeout is returned, not thrown: the caller has to ask
    // success() before it trusts the output.
    result.exit_code = r.exit_code;
    result.term_signal = r.term_signal;
    result.timed_out = r.timed_out;
    result.stdout_bytes = std::move(r.stdout_bytes);
    result.stderr_bytes = std::move(r.stderr_bytes);
    return result;
}

std::optional<std::filesystem::path> find_executable(const std::string& name) {
    return utils::shell::resolve_executable_path_blocking(name);
}

std::string lossy_utf8(std::string_view bytes) { return utils::text::from_utf8_lossy(bytes); }

bool is_valid_utf8(std::string_view bytes) { return utils::text::is_valid_utf8(bytes); }

// For " a\n" the bounds end at 1 and 2, giving "a"; blank text lets them meet and gives an empty
// string.
std::string trim(std::string_view text) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    size_t b = 0, e = text.size();
    while (b < e && ws(text[b])) ++b;
    while (e > b && ws(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

}  // namespace orvanta::services::git
