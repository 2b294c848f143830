#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "executors/async_queue.hpp"
#include "executors/process_group.hpp"

namespace orvanta::executors {

/// How an agent's executor reports the end of its turn while the process may still run.
/// `ProgramEnded`: the agent's own program went before it answered the turn (its
/// connection was lost), which is a failed run whatever its wrapper still does.
enum class ExecutorExitResult { Success = 0, Failure = 1, ProgramEnded = 2 };

/// A request to interrupt an agent gracefully.
struct InterruptRequest {};

/// What every successful spawn gives its caller, who owns it.
struct SpawnedProcess {
    ProcessGroupChild group_child;
    /// Set by executors that learn the end of a turn before the process exits.
    std::optional<OneShotReceiver<ExecutorExitResult>> finish_signal;
    /// Set by executors that can stop an agent gracefully.
    std::optional<OneShotSender<InterruptRequest>> interrupt_request;
};

/// Whether an agent is present on this machine, judged from its own files.
struct AvailabilityInfo {
    enum class Kind { LoginDetected, InstallationFound, NotFound };

    Kind kind = Kind::NotFound;
    /// For LoginDetected: when the sign-in record was last written, in whole seconds since the epoch.
    std::int64_t last_auth_timestamp = 0;

    static AvailabilityInfo login_detected(std::int64_t at) { return {Kind::LoginDetected, at}; }
    static AvailabilityInfo installation_found() { return {Kind::InstallationFound, 0}; }
    static AvailabilityInfo not_found() { return {Kind::NotFound, 0}; }

    /// Sign-in or installation found.
    bool is_available() const { return kind != Kind::NotFound; }
    bool operator==(const AvailabilityInfo&) const = default;
};

namespace agent_files {

/// The user's home folder, or nothing when the platform gives none.
std::optional<std::filesystem::path> home();
/// The user's configuration folder ($XDG_CONFIG_HOME when absolute, else ~/.config).
std::optional<std::filesystem::path> config_home();
/// Whether something exists at `p` (its metadata can be read).
bool exists(const std::filesystem::path& p);
/// The modification time of `p` in whole seconds since the epoch, when it can be read.
std::optional<std::int64_t> modified_seconds(const std::filesystem::path& p);
/// `home()` / `rel`, or nothing.
std::optional<std::filesystem::path> in_home(const std::filesystem::path& rel);

}  // namespace agent_files

}  // namespace orvanta::executors
