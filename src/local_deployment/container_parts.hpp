#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "utils/uuid.hpp"

namespace orvanta::local_deployment {

using utils::Uuid;

/// Timings of the container service; tests shorten them.
struct ContainerTimings {
    /// How soon the child watcher looks again when no exit woke it: for a child taken
    /// out of the store while it runs, or one the kernel gave no pidfd for.
    std::chrono::milliseconds child_poll{250};
    std::chrono::milliseconds interrupt_wait{5000};
    std::chrono::milliseconds signal_grace{2000};
    /// How long the exit monitor waits for the output pipes to close after an exit.
    std::chrono::milliseconds output_drain{10000};
    std::chrono::milliseconds store_release_pause{50};
};

/// A hold on the whole container service. Every background task of one of its
/// parts takes one when it starts, so that the container, and with it each part
/// the task touches, outlives the task.
using ContainerHold = std::function<std::shared_ptr<const void>()>;

}  // namespace orvanta::local_deployment
