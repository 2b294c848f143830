#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "executors/env.hpp"
#include "executors/agents/spawned.hpp"
#include "utils/msg_store.hpp"

namespace orvanta::executors::cursor {

/// Pre-approves the MCP servers for `dir`, starts `command_line` through the user's
/// shell as a process group in `dir` and writes `prompt` to its standard input, which
/// is then closed. Only the execution's marker of `env` reaches the child. Throws
/// ExecutorError (SpawnError); a child whose prompt could not be written is stopped.
boost::asio::awaitable<SpawnedProcess> spawn_agent(std::string command_line, std::filesystem::path dir,
                                                   std::string prompt, ExecutionEnv env);

}  // namespace orvanta::executors::cursor
