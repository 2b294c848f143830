#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "executors/env.hpp"
#include "executors/agents/codex.hpp"
#include "executors/agents/codex/client.hpp"
#include "executors/agents/spawned.hpp"

// Running Codex: the app-server child and the session opened with it. The settings
// record and its command line belong to the executor framework (Codex).
namespace orvanta::executors::codex {

/// A new conversation. Returns before any message is exchanged; the opening runs in a
/// detached task and the end of the turn comes through the finish signal. Throws
/// ExecutorError. The arguments are taken by value: the awaitable may start later.
boost::asio::awaitable<SpawnedProcess> spawn(Codex settings, std::filesystem::path current_dir, std::string prompt,
                                             ExecutionEnv env);
/// A further turn of the session `session_id`, resumed from a fork of its rollout file.
boost::asio::awaitable<SpawnedProcess> spawn_follow_up(Codex settings, std::filesystem::path current_dir,
                                                       std::string prompt, std::string session_id, ExecutionEnv env);

/// What the opening of a session needs.
struct LaunchParams {
    Json conversation_params;
    std::optional<std::string> resume_session_id;
    std::string prompt;
};

/// The handshake, the sign-in check, the conversation, its listener and the user's
/// message, each request waiting for its answer. Throws ExecutorError.
boost::asio::awaitable<void> launch_codex_app_server(JsonRpcPeer& peer, AppServerClient& client, LaunchParams params);

}  // namespace orvanta::executors::codex
