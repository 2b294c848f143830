#pragma once

#include <mutex>
#include <optional>

#include <spawn.h>
#include <string>
#include <vector>

namespace orvanta::utils::env {

/// The one process-wide lock around the process environment. Other threads read
/// PATH and copy the environment when they start children while PATH may grow.
std::unique_lock<std::mutex> lock();

/// The value of a variable, copied under the lock; nothing when unset.
std::optional<std::string> get(const std::string& name);

/// Sets (or replaces) a variable under the lock.
void set(const std::string& name, const std::string& value);

/// Removes a variable under the lock.
void unset(const std::string& name);

/// Every "NAME=value" entry of the environment, copied under the lock.
std::vector<std::string> snapshot();

/// posix_spawnp() without reading the environment unlocked: `file` is looked up on
/// PATH as execvp does (copied under the lock), and the child gets a snapshot of the
/// environment. Returns 0 or the errno (ENOENT when nothing is found, EACCES when
/// only files that may not be run are).
int spawnp(pid_t* pid, const std::string& file, const posix_spawn_file_actions_t* actions,
           const posix_spawnattr_t* attr, char* const argv[]);

}  // namespace orvanta::utils::env
