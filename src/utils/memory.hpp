#pragma once

#include <chrono>

namespace orvanta::utils::memory {

/// Caps the allocator's heaps before the program starts its threads: with one heap
/// per thread, memory freed on one thread stays with that thread's heap, and a burst
/// of connections leaves a little in each of them. Call once, first thing.
void limit_heaps();

/// Asks for the allocator's free memory to go back to the system once the process
/// has been quiet for `after`: every call starts the wait afresh, so a burst of
/// closing connections trims once, after the last. Never blocks; safe from any thread.
void trim_when_quiet(std::chrono::milliseconds after = std::chrono::seconds(2));

/// Times the free memory was given back so far.
unsigned long trims();

}  // namespace orvanta::utils::memory
