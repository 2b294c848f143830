/*
 * Starts the process an executor action describes and prepares copies of actions whose prompts
 * hold just their visible part. Spawning unwraps the action, picks the overload for the request
 * type it holds, and there either starts a coding agent from its cached profile, runs a script in
 * a shell, or refuses a terminal. The prompt helpers leave their input untouched and build new
 * values.
 */
#include "executors/action_spawn.hpp"

#include <boost/asio/this_coro.hpp>

#include "executors/error.hpp"
#include "executors/profile.hpp"
#include "utils/prompt.hpp"
#include "utils/shell.hpp"

namespace orvanta::executors {
namespace {

namespace asio = boost::asio;

// The copy of the cached profiles lives only for this lookup, so a spawn never holds them.
CodingAgent resolve_agent(const ExecutorProfileId& id) {
    // Callers of spawn see a profile failure as an ExecutorError with the same text; other
    // exceptions pass through unchanged.
    try {
        return ExecutorConfigs::get_cached().get_coding_agent_or_default(id);
    } catch (const ProfileError& e) {
        throw ExecutorError::unknown_executor_type(e.what());
    }
}

}  // namespace

// Starts this one action only. Its next_action is neither started nor handed back here.
asio::awaitable<SpawnedProcess> spawn(ExecutorAction action, std::filesystem::path current_dir,
                                      std::shared_ptr<ExecutorApprovalService> approvals, ExecutionEnv env) {
    co_return co_await spawn(std::move(action.typ), std::move(current_dir), std::move(approvals), std::move(env));
}

asio::awaitable<SpawnedProcess> spawn(ExecutorActionType typ, std::filesystem::path current_dir,
                                      std::shared_ptr<ExecutorApprovalService> approvals, ExecutionEnv env) {
    if (auto* r = std::get_if<CodingAgentInitialRequest>(&typ))
        co_return co_await spawn(std::move(*r), std::move(current_dir), std::move(approvals), std::move(env));
    if (auto* r = std::get_if<CodingAgentFollowUpRequest>(&typ))
        co_return co_await spawn(std::move(*r), std::move(current_dir), std::move(approvals), std::move(env));
    if (auto* r = std::get_if<ScriptRequest>(&typ))
        co_return co_await spawn(std::move(*r), std::move(current_dir), std::move(approvals), std::move(env));
    // The last alternative is taken without a test. A request type added to the variant needs its
    // own branch above, or std::get throws std::bad_variant_access for it.
    co_return co_await spawn(std::get<TerminalRequest>(std::move(typ)), std::move(current_dir), std::move(approvals),
                             std::move(env));
}

asio::awaitable<SpawnedProcess> spawn(CodingAgentInitialRequest request, std::filesystem::path current_dir,
                                      std::shared_ptr<ExecutorApprovalService> approvals, ExecutionEnv env) {
    const ExecutorProfileId id = request.executor_profile_id;
    CodingAgent agent = resolve_agent(id);
    // Must come before the spawn call so that the agent has the approval service when it starts.
    agent.attach_approval_service(std::move(approvals));
    // Awaited here rather than passed on, because agent is a local of this coroutine and has to
    // live until its spawn has finished.
    co_return co_await agent.spawn(std::move(current_dir), std::move(request.prompt), std::move(env));
}

// Differs from the initial request in handing over the session id, with which the agent takes up
// the earlier session.
asio::awaitable<SpawnedProcess> spawn(CodingAgentFollowUpRequest request, std::filesystem::path current_dir,
                                      std::shared_ptr<ExecutorApprovalService> approvals, ExecutionEnv env) {
    const ExecutorProfileId id = request.executor_profile_id;
    CodingAgent agent = resolve_agent(id);
    agent.attach_approval_service(std::move(approvals));
    co_return co_await agent.spawn_follow_up(std::move(current_dir), std::move(request.prompt),
                                             std::move(request.session_id), std::move(env));
}

asio::awaitable<SpawnedProcess> spawn(ScriptRequest request, std::filesystem::path current_dir,
                                      std::shared_ptr<ExecutorApprovalService> approvals, ExecutionEnv env) {
    // A script takes no part in tool approvals, so the reference is let go before the process
    // starts.
    approvals.reset();
    utils::process::Command cmd = utils::shell::get_shell_command(request.script);
    cmd.cwd = current_dir;
    // The environment goes onto the finished command, and must do so before the process group is
    // started from it.
    env.apply_to(cmd);
    auto ex = co_await asio::this_coro::executor;
    co_return SpawnedProcess{spawn_process_group(ex, cmd, StdinMode::Null), std::nullopt, std::nullopt};
}

// The co_await in the body makes this a coroutine, so the error reaches the caller when the result
// is awaited and not at the call itself.
asio::awaitable<SpawnedProcess> spawn(TerminalRequest, std::filesystem::path,
                                      std::shared_ptr<ExecutorApprovalService> approvals, ExecutionEnv) {
    approvals.reset();
    (void)co_await asio::this_coro::executor;
    throw ExecutorError::unknown_executor_type("TerminalRequest cannot be spawned directly. Use PtyManager instead.");
}

// The session id and profile are carried over, so the copy still refers to the same session and
// agent.
CodingAgentFollowUpRequest with_visible_prompt(const CodingAgentFollowUpRequest& request, std::string visible_prompt) {
    return CodingAgentFollowUpRequest{std::move(visible_prompt), request.session_id, request.executor_profile_id};
}

ExecutorActionType with_visible_prompt(const ExecutorActionType& typ, std::string visible_prompt) {
    if (auto* r = std::get_if<CodingAgentInitialRequest>(&typ))
        return CodingAgentInitialRequest{std::move(visible_prompt), r->executor_profile_id};
    if (auto* r = std::get_if<CodingAgentFollowUpRequest>(&typ)) return with_visible_prompt(*r, std::move(visible_prompt));
    // Script and terminal requests have no prompt to replace; they come back as plain copies and
    // visible_prompt is ignored.
    return typ;
}

// Cleans the whole chain by recursion, one level per linked action. For an initial request
// followed by a script and then a follow-up, the result is again three actions in that order, with
// the first and third prompts reduced and the script as it was.
ExecutorAction with_sanitized_prompts(const ExecutorAction& action) {
    ExecutorActionType typ = action.typ;
    if (auto* r = std::get_if<CodingAgentInitialRequest>(&action.typ))
        typ = with_visible_prompt(action.typ, utils::prompt::extract_visible_prompt(r->prompt));
    else if (auto* f = std::get_if<CodingAgentFollowUpRequest>(&action.typ))
        typ = with_visible_prompt(action.typ, utils::prompt::extract_visible_prompt(f->prompt));
    // The link is a unique_ptr and cannot be shared with the source, so each following action is
    // rebuilt as a new object; the end of the chain stays null.
    std::unique_ptr<ExecutorAction> next;
    if (action.next_action) next = std::make_unique<ExecutorAction>(with_sanitized_prompts(*action.next_action));
    return ExecutorAction(std::move(typ), std::move(next));
}

}  // namespace orvanta::executors
