#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/models/chat.hpp"
#include "db/models/chat_turn_reading.hpp"
#include "db/models/execution_process.hpp"
#include "db/models/follow_up_draft.hpp"
#include "db/models/project.hpp"
#include "db/models/task.hpp"
#include "db/pool.hpp"
#include "db/database_service.hpp"
#include "deployment/hooks.hpp"
#include "executors/actions.hpp"
#include "executors/profile_id.hpp"
#include "services/rules/rules_service.hpp"
#include "local_deployment/running_executions.hpp"
#include "local_deployment/turn_place.hpp"
#include "utils/async_mutex.hpp"

namespace orvanta::local_deployment {

using utils::Uuid;

struct TurnStarted {
    /// None only after a run, when there was nothing to resume (see `not_started`).
    std::optional<db::models::ExecutionProcess> process;
    /// The profile the chat keeps from now on, when the message chose a new agent.
    std::optional<executors::ExecutorProfileId> to_store;
    /// After a run: why no turn was started although nothing failed.
    std::optional<std::string> not_started;
};

/// How the send of a chat's queued draft went, when nothing failed.
struct QueuedSend {
    enum class Outcome {
        /// A run of the chat goes on (whatever it runs): the draft stays queued.
        Busy,
        /// No queued draft to send, or another sender claimed it first.
        NotClaimed,
        Sent,
        /// Claimed, then given back: nothing to resume (`not_started` says why).
        NotStarted,
    };
    Outcome outcome = Outcome::NotClaimed;
    std::optional<db::models::ExecutionProcess> process;
    std::optional<std::string> not_started;
};

/// What replacing a turn did.
struct ReplacedTurn {
    /// The turns dropped: the replaced one and every later one still kept.
    std::uint64_t dropped = 0;
    db::models::ExecutionProcess process;
};

/// The one door through which every run starts: a posted message, a queued draft,
/// the send after a run, the plan approval's follow-up, a sub-chat's first turn, a
/// task's start, the chained next action and any single action (a dev server, a
/// replaced turn). Each start holds its task's turn from the reading of its chat,
/// task and project through the insert of its row, and a task's deletion takes the
/// same turn for its check and its delete: either the run's row is there for the
/// deletion to see, or the start finds the task gone and fails as `Gone` (404).
/// The rows are read once here and handed down to the worktrees and the executions.
class TurnDoor {
public:
    /// A task's turn, held until destroyed.
    using TaskTurn = utils::KeyedAsyncMutex<Uuid>::Guard;

    TurnDoor(const db::DatabaseService& db, const deployment::DeploymentHooks& hooks, ChatWorktrees& worktrees,
             RunningExecutions& executions);
    TurnDoor(const TurnDoor&) = delete;
    TurnDoor& operator=(const TurnDoor&) = delete;

    /// Waits for the task's turn: no run of the task starts while it is held.
    boost::asio::awaitable<TaskTurn> task_turn(Uuid task_id);

    /// A message the user posts: starts the chat's next turn, keeps the agent the
    /// message chose (a ChatError when that cannot be stored) and empties the draft
    /// version the text was made from, unless a queued draft waits for its own turn.
    boost::asio::awaitable<db::models::ExecutionProcess> send_message(const db::models::Chat& chat,
                                                                      TurnRequest request);
    /// Sends the chat's queued draft as `source` (a queued source), all of it under the
    /// task's turn: when no run of the chat goes on (whatever it runs), the draft is
    /// claimed and its turn started, as a message's turn starts: the worktree made sure
    /// of, the agent's session resumed, the images brought in, the project's cleanup
    /// script chained. Whatever ends the send before the agent starts gives the claim
    /// back (the draft stays queued for the next end of a run) and is thrown, or, when
    /// nothing failed, told in `not_started`; after the start only the version that was
    /// claimed is emptied, so text saved meanwhile stays. A claim the database refuses
    /// is logged and counts as not claimed.
    boost::asio::awaitable<QueuedSend> send_queued_draft(const db::models::Chat& chat, TurnSource source);
    /// Starts what a run's end reported: its chained next action, or the chat's queued
    /// draft (sent as after a run); why it did not start, logged. Never throws.
    boost::asio::awaitable<std::optional<std::string>> start_sequel(RunSequel sequel);
    /// Starts the first turn of a reviewer sub-chat just inserted beside `main_chat`: it
    /// takes over the rules given to the main chat, which become its hidden prompt, in a
    /// worktree made sure of first. Failures around the rules are logged and the turn goes
    /// without them; what stops the start is thrown.
    boost::asio::awaitable<db::models::ExecutionProcess> start_subchat_turn(const db::models::Chat& main_chat,
                                                                            const db::models::Chat& subchat,
                                                                            std::string prompt,
                                                                            executors::ExecutorProfileId profile);
    /// Creates the chat's worktree and starts its first action chain (setup script,
    /// coding agent, cleanup script); the first process.
    boost::asio::awaitable<db::models::ExecutionProcess> start_chat(db::models::Chat chat,
                                                                    executors::ExecutorProfileId profile);
    /// Records and starts one action in the chat's worktree; the new process as read back.
    boost::asio::awaitable<db::models::ExecutionProcess> start_action(db::models::Chat chat,
                                                                      executors::ExecutorAction action,
                                                                      db::models::ExecutionProcessRunReason reason);
    /// Starts the ended process's chained next action, if it has one.
    boost::asio::awaitable<void> start_next_action(db::models::ExecutionContext context);
    /// Runs a kept coding-agent turn of the chat again with `prompt` on `profile`, under
    /// the task's turn: stops the chat's runs, drops the replaced turn and every later
    /// one, and starts the turn that continues the session as it stood before the
    /// replaced one (or begins it, with the chat's hidden prompt), with the rules that
    /// apply to `prompt`, recorded after the start.
    boost::asio::awaitable<ReplacedTurn> replace_turn(const db::models::Chat& chat, Uuid replaced_id,
                                                      std::string prompt, executors::ExecutorProfileId profile);
    /// Ends an approved planning run and continues its agent session without plan
    /// mode; the new process.
    boost::asio::awaitable<db::models::ExecutionProcess> exit_plan_mode(db::models::ExecutionProcess process,
                                                                        db::models::Chat chat);

private:
    db::DbPool& pool() const { return db_.pool(); }
    /// The chat, its task and project as they stand; `Gone` when the chat or task is not.
    boost::asio::awaitable<TurnPlace> read_place(Uuid chat_id);
    /// The place of what the door read; `Gone` when the chat or task is not there.
    static TurnPlace place_of(db::models::ChatTurnReading&& reading);
    /// The place with a worktree made sure of, read again only when one was made.
    boost::asio::awaitable<TurnPlace> with_worktree(TurnPlace place);
    /// A coding-agent turn from what the door read, under the task's turn: the
    /// worktree, the agent and session, the images, the rules, the start, and then
    /// the rules recorded as sent.
    boost::asio::awaitable<TurnStarted> turn_in_place(db::models::ChatTurnReading reading, TurnRequest request);
    /// Starts `action` where the door found the place, under the task's turn; the rules
    /// it carries recorded as sent to the chat after the start.
    boost::asio::awaitable<db::models::ExecutionProcess> start_with_rules(
        TurnPlace place, executors::ExecutorAction action, db::models::ExecutionProcessRunReason reason,
        const std::vector<services::rules::RuleWithPriority>& rules);
    /// Stops every running process of the chat, each after the other; a failure is logged.
    boost::asio::awaitable<void> stop_chat_runs(Uuid chat_id);
    /// After a message started its turn: the agent it chose stored, the draft it sent emptied.
    boost::asio::awaitable<void> settle_message(Uuid chat_id, const TurnStarted& started,
                                                const std::optional<db::models::FollowUpDraft>& draft_before,
                                                std::optional<std::int64_t> draft_version);
    /// The rules for what the user sends now; none, logged, when they cannot be chosen.
    boost::asio::awaitable<std::vector<services::rules::RuleWithPriority>> select_turn_rules(
        const db::models::Project& project, const std::vector<std::string>& applied, const db::models::Chat& chat,
        const std::string& visible, executors::BaseCodingAgent agent);
    /// Records the rules a started turn sent; a failure is logged.
    boost::asio::awaitable<void> record_sent_rules(Uuid chat_id,
                                                   const std::vector<services::rules::RuleWithPriority>& rules);
    boost::asio::awaitable<std::string> bring_images(Uuid task_id, const std::vector<Uuid>& image_ids,
                                                     const std::optional<std::filesystem::path>& worktree,
                                                     std::string prompt, TurnSource source);

    const db::DatabaseService& db_;
    const deployment::DeploymentHooks& hooks_;
    ChatWorktrees& worktrees_;
    RunningExecutions& executions_;
    utils::KeyedAsyncMutex<Uuid> turns_;
};

}  // namespace orvanta::local_deployment
