#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace orvanta::utils {

/// The roots of the system's own log targets; each gets the configured level,
/// every other target gets "warn".
inline constexpr std::string_view kLogRoots[] = {
    "server", "services", "db", "executors", "deployment", "local_deployment", "utils"};

/// Receives every log event after the level filter (the error reporter hooks in here).
class LogForwarder {
public:
    virtual ~LogForwarder() = default;
    virtual void forward(spdlog::level::level_enum level, std::string_view target,
                         std::string_view message) = 0;
};

/// Parses a log-level text ("error", "warn", "info", "debug", "trace", "off"; any
/// letter case). Empty optional for text the filter does not accept.
std::optional<spdlog::level::level_enum> parse_log_level(std::string_view text);

/// Sets up logging to standard output: `own_level` for the system's roots, warn
/// for everything else, ANSI colours unless `colour` is false. Call once at start.
void init_logging(spdlog::level::level_enum own_level, bool colour);

/// Installs a forwarder that sees every emitted event; nullptr removes it.
void set_log_forwarder(std::shared_ptr<LogForwarder> forwarder);

/// The logger of a target such as "services::git". Cheap to call repeatedly;
/// works before `init_logging` (then it logs at info to standard output).
std::shared_ptr<spdlog::logger> logger(std::string_view target);

/// Flushes every logger and the standard streams, then ends the process with
/// `status` at once, destroying nothing: threads that are still working (and
/// logging) never meet a logger or anything else that static destruction has
/// taken away. For leaving a process whose threads cannot all be joined.
[[noreturn]] void exit_flushing_logs(int status);

}  // namespace orvanta::utils
