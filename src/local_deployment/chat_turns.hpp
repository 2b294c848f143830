#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/models/chat.hpp"
#include "db/models/execution_process.hpp"
#include "db/models/follow_up_draft.hpp"
#include "db/models/project.hpp"
#include "db/models/task.hpp"
#include "db/pool.hpp"
#include "deployment/container_service.hpp"
#include "deployment/hooks.hpp"
#include "executors/actions.hpp"
#include "executors/profile_id.hpp"

namespace orvanta::local_deployment {

using utils::Uuid;

/// What asks for a chat's next turn. The starts differ only where this is tested.
enum class TurnSource {
    /// A message the user posts: it may begin the chat's first session and choose
    /// its agent, and the chat's hidden prompt and rules go with it.
    Message,
    /// A queued draft that the draft routes send: it resumes a session, with the rules.
    QueuedDraft,
    /// A queued draft sent when the agent's run ends: it resumes a session as it is,
    /// without rules, and images that cannot be linked or copied do not hold it back.
    AfterRun,
};

/// What one turn sends.
struct TurnRequest {
    TurnRequest() = default;
    TurnSource source = TurnSource::Message;
    std::string prompt;
    std::optional<std::string> variant;
    std::optional<std::vector<Uuid>> image_ids;
    /// The agent asked for; honoured only when the chat has no session yet.
    std::optional<executors::BaseCodingAgent> executor;
    /// The chat's task when the caller has it already; else it is read.
    std::optional<db::models::Task> task;
};

struct TurnStarted {
    /// None only after a run, when there was nothing to resume (see `not_started`).
    std::optional<db::models::ExecutionProcess> process;
    /// The profile the chat keeps from now on, when the message chose a new agent.
    std::optional<executors::ExecutorProfileId> to_store;
    /// After a run: why no turn was started although nothing failed.
    std::optional<std::string> not_started;
};

/// What a turn's start works with: the database, the container that runs it and the
/// image store.
struct TurnServices {
    db::DbPool& pool;
    deployment::ContainerService& container;
    const deployment::DeploymentHooks& hooks;
};

/// The action of a turn: with a session its follow-up, the rules before the visible
/// prompt; without one the session's beginning, the chat's hidden prompt before the
/// rules. `cleanup` follows it.
executors::ExecutorAction turn_action(std::string_view visible, const std::optional<std::string>& session_id,
                                      const executors::ExecutorProfileId& profile,
                                      const std::optional<std::string>& hidden_prompt,
                                      const std::optional<std::string>& rules,
                                      std::unique_ptr<executors::ExecutorAction> cleanup = nullptr);

/// The rules block for what the user sends now, recorded for the chat; none, logged,
/// when the rules service fails: a turn never fails for its rules.
boost::asio::awaitable<std::optional<std::string>> rules_for_turn(db::DbPool& pool, Uuid project_id,
                                                                  const db::models::Chat& chat, std::string visible,
                                                                  executors::BaseCodingAgent agent);

/// Whether the chat's agent is at work: a kept process runs its setup, its turn or
/// its cleanup. A dev server or a terminal beside it is not the agent, and a draft
/// queued while only they run would otherwise wait for an end that never comes.
boost::asio::awaitable<bool> chat_agent_is_running(db::DbPool& pool, Uuid chat_id);

/// Starts the chat's next coding-agent turn: makes sure the worktree exists, resumes
/// the agent's session (or, for a message on a chat without one, begins it), brings
/// the request's images into the worktree and chains the project's cleanup script.
/// Throws what stops the start (the database's, the container's, the chat's
/// validation or the image error); nothing done before the failure is undone.
boost::asio::awaitable<TurnStarted> start_chat_turn(TurnServices services, const db::models::Chat& chat,
                                                    TurnRequest request);

/// Starts the first turn of a reviewer sub-chat just inserted beside `main_chat`: it
/// takes over the rules given to the main chat, which become its hidden prompt, in a
/// worktree made sure of first. Failures around the rules are logged and the turn goes
/// without them; what stops the start is thrown.
boost::asio::awaitable<db::models::ExecutionProcess> start_subchat_turn(TurnServices services,
                                                                        const db::models::Chat& main_chat,
                                                                        const db::models::Chat& subchat,
                                                                        const db::models::Project& project,
                                                                        std::string prompt,
                                                                        executors::ExecutorProfileId profile);

/// Sends a queued draft that its caller has claimed, as `source` (a queued source).
/// Whatever ends the send before the agent starts gives the claim back (the draft
/// stays queued for the next end of a run) and is thrown, or, when nothing failed,
/// told in `not_started`; after the start only the version that was claimed is
/// emptied, so text saved meanwhile stays.
boost::asio::awaitable<TurnStarted> send_claimed_draft(TurnServices services, const db::models::Chat& chat,
                                                       const db::models::FollowUpDraft& claimed, TurnSource source,
                                                       std::optional<db::models::Task> task = std::nullopt);

}  // namespace orvanta::local_deployment
