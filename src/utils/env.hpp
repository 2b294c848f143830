#pragma once

#include <mutex>
#include <optional>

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

}  // namespace orvanta::utils::env
