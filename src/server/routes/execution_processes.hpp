#pragma once

// The execution-process resource (/api/execution-processes): the turns of a chat,
// one turn, its stop, the live list over Server-Sent Events and the raw and
// normalized logs over WebSocket. Every process leaves here in its response form,
// so hidden prompt text never reaches the browser.

#include <chrono>
#include <cstddef>

#include "server/http/router.hpp"
#include "server/routes/route_support.hpp"

namespace orvanta::server::routes {

/// Idle time after which the process list stream sends its keep-alive comment.
inline constexpr std::chrono::milliseconds kProcessStreamKeepAlive{15'000};

/// The largest answer of GET .../normalized-logs; a longer conversation is read on
/// its socket, which streams it.
inline constexpr std::size_t kWholeLogAnswerLimit = 64u << 20;

void mount_execution_process_routes(http::Router& router, LocalDeploymentPtr deployment,
                                    std::chrono::milliseconds keep_alive = kProcessStreamKeepAlive,
                                    std::size_t whole_log_limit = kWholeLogAnswerLimit);

}  // namespace orvanta::server::routes
