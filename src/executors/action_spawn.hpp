#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "executors/actions.hpp"
#include "executors/approvals.hpp"
#include "executors/env.hpp"
#include "executors/agents/spawned.hpp"

namespace orvanta::executors {

/// Starts the head of the chain (its `next_action` is the caller's business) in
/// `current_dir` with `env` added to the server's environment. `approvals` is kept by
/// a Claude Code or Codex configuration and released by everything else. Throws ExecutorError.
/// Arguments are taken by value: the spawn owns what it works on while it is suspended.
boost::asio::awaitable<SpawnedProcess> spawn(ExecutorAction action, std::filesystem::path current_dir,
                                             std::shared_ptr<ExecutorApprovalService> approvals,
                                             ExecutionEnv env);
boost::asio::awaitable<SpawnedProcess> spawn(ExecutorActionType typ, std::filesystem::path current_dir,
                                             std::shared_ptr<ExecutorApprovalService> approvals,
                                             ExecutionEnv env);

/// The agent's first turn, with the configuration the cached profiles give for the id
/// (the agent's "DEFAULT" when the variant is absent, unknown or deleted).
boost::asio::awaitable<SpawnedProcess> spawn(CodingAgentInitialRequest request,
                                             std::filesystem::path current_dir,
                                             std::shared_ptr<ExecutorApprovalService> approvals,
                                             ExecutionEnv env);
/// A further turn continuing the request's session.
boost::asio::awaitable<SpawnedProcess> spawn(CodingAgentFollowUpRequest request,
                                             std::filesystem::path current_dir,
                                             std::shared_ptr<ExecutorApprovalService> approvals,
                                             ExecutionEnv env);
/// The script through the user's shell, standard input the null device, as a process group.
boost::asio::awaitable<SpawnedProcess> spawn(ScriptRequest request, std::filesystem::path current_dir,
                                             std::shared_ptr<ExecutorApprovalService> approvals,
                                             ExecutionEnv env);
/// Always refused: terminals are started by the terminal service.
boost::asio::awaitable<SpawnedProcess> spawn(TerminalRequest request, std::filesystem::path current_dir,
                                             std::shared_ptr<ExecutorApprovalService> approvals,
                                             ExecutionEnv env);

/// A copy of the whole chain in which every coding-agent prompt is only its visible part.
ExecutorAction with_sanitized_prompts(const ExecutorAction& action);
/// A copy of one action type with `visible_prompt` as its prompt; scripts and terminals unchanged.
ExecutorActionType with_visible_prompt(const ExecutorActionType& typ, std::string visible_prompt);
CodingAgentFollowUpRequest with_visible_prompt(const CodingAgentFollowUpRequest& request, std::string visible_prompt);
/// A copy of the request's profile id.
inline ExecutorProfileId get_executor_profile_id(const CodingAgentFollowUpRequest& request) {
    return request.executor_profile_id;
}

}  // namespace orvanta::executors
