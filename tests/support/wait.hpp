#pragma once

// Waiting on conditions in tests, instead of sleeping for a time that a loaded
// machine may not keep.

#include <chrono>
#include <functional>
#include <thread>

namespace orvanta::testing {

/// Polls `cond` until it holds or `limit` passes; true when it held.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(30),
                       std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(every);
    }
    return cond();
}

/// Polls `cond` for `window`; false as soon as it fails. For the few checks that
/// something does not happen where nothing later would show that it had.
inline bool holds_for(const std::function<bool()>& cond, std::chrono::milliseconds window,
                      std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
    const auto until = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < until) {
        if (!cond()) return false;
        std::this_thread::sleep_for(every);
    }
    return cond();
}

/// Polls `cond` until it has held for `window` without a break, or `limit` passes;
/// true when it did. For work nobody awaits that must be over before a test goes on,
/// such as database jobs whose commits still reach a loop about to stop.
inline bool wait_until_held_for(const std::function<bool()>& cond, std::chrono::milliseconds window,
                                std::chrono::milliseconds limit = std::chrono::seconds(30),
                                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    auto held_since = std::chrono::steady_clock::now();
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (!cond()) held_since = now;
        if (now - held_since >= window) return true;
        if (now >= until) return false;
        std::this_thread::sleep_for(every);
    }
}

}  // namespace orvanta::testing
