#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvanta::server::http {

/// The process's open-file limit before and after `raise_descriptor_limit`.
struct DescriptorLimit {
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    std::uint64_t hard = 0;
    /// The error text when the limit could not be read or raised; empty otherwise.
    std::string failure;
};

/// Raises the soft open-file limit to the hard limit and logs the outcome.
/// Never fails: a refusal leaves the limit as it was and is logged as a warning.
DescriptorLimit raise_descriptor_limit();

/// The current soft open-file limit (1024 when it cannot be read).
std::uint64_t descriptor_limit();

/// How many connections a listener keeps open under `descriptors` open files:
/// the rest stay free for the database, agents' pipes, git and log files.
std::size_t connection_limit_for(std::uint64_t descriptors);

}  // namespace orvanta::server::http
