#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "executors/env.hpp"
#include "executors/process_group.hpp"

// The start of an agent that takes one turn's prompt on standard input: OpenCode,
// Amp, Copilot and kivcli.
namespace orvanta::executors::prompt_turn {

/// Starts `command_line` through the user's shell in `dir` as a process group, with
/// `env` on top of the server's environment and every standard stream piped. Throws
/// ExecutorError (SpawnError) when the start fails.
boost::asio::awaitable<ProcessGroupChild> start(std::string command_line, std::filesystem::path dir,
                                                std::vector<std::pair<std::string, std::string>> env);

/// Adds the execution's marker of `exec_env`, when it has one, to `env`: these agents are
/// given nothing else of the execution, but a stop must still find every process they
/// start.
void add_execution_marker(std::vector<std::pair<std::string, std::string>>& env, const ExecutionEnv& exec_env);

/// Writes `text` whole to the child's standard input and closes it. A child that has
/// already ended (or closed its input) is no error here: its exit and its error output
/// tell why, as for a child that ends after reading. Throws ExecutorError (SpawnError)
/// with any other write error; the caller then drops the child.
boost::asio::awaitable<void> write_and_close_stdin(ProcessGroupChild& child, std::string text);

}  // namespace orvanta::executors::prompt_turn
