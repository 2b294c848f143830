#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "executors/agents/opencode.hpp"
#include "executors/agents/opencode/share_bridge.hpp"
#include "executors/stdout_dup.hpp"

// Running OpenCode: a share bridge per run, the child pointed at it, and the two tasks
// that carry the bridge's events into the run's standard output and stop the bridge
// once the child's own output has ended.
namespace orvanta::executors::opencode {

/// A first turn (no session id) or a follow-up of `session_id`; of `exec_env` only the
/// execution's marker reaches the child. Throws ExecutorError.
boost::asio::awaitable<SpawnedProcess> spawn(Opencode settings, std::filesystem::path current_dir,
                                             std::string prompt, std::optional<std::string> session_id,
                                             ExecutionEnv exec_env);

/// Writes every event of `events` as one "[oc-share] " line through `appender`, until
/// the channel closes. A subscriber that fell behind logs the gap and goes on.
boost::asio::awaitable<void> forward_share_events(utils::broadcast::Receiver<ShareSyncReq> events,
                                                  StdoutAppender appender);

/// Reads the child's own output to its end, then shuts `bridge` down.
boost::asio::awaitable<void> watch_stdout_close(utils::msg_store::TextStream output, std::shared_ptr<Bridge> bridge,
                                                bool first_turn);

}  // namespace orvanta::executors::opencode
