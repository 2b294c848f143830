#include "local_deployment/chat_turns.hpp"

#include <exception>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "db/error.hpp"
#include "db/models/chat_applied_rule.hpp"
#include "db/models/chat_turn_reading.hpp"
#include "db/models/executor_session.hpp"
#include "db/models/image.hpp"
#include "db/models/project.hpp"
#include "deployment/container_error.hpp"
#include "local_deployment/chat_worktrees.hpp"
#include "local_deployment/running_executions.hpp"
#include "executors/actions.hpp"
#include "services/rules/rules_service.hpp"
#include "utils/json/error.hpp"
#include "utils/json/writer.hpp"
#include "utils/log.hpp"
#include "utils/prompt.hpp"
#include "utils/text.hpp"

namespace orvanta::local_deployment {
namespace {

namespace asio = boost::asio;
namespace json = utils::json;
namespace models = db::models;
using deployment::ContainerError;
using models::ChatError;
using models::ExecutionProcess;
using models::ExecutionProcessRunReason;
using models::FollowUpDraft;
using deployment::StopOutcome;
using executors::ExecutorAction;
using executors::ExecutorProfileId;

auto log() { return utils::logger("local_deployment::chat_turns"); }

/// The agent of the chat's newest coding-agent turn, for a turn that resumes its
/// session; none (with the reason in `not_started`) when a send after a run finds
/// nothing to resume.
std::optional<executors::ExecutorProfileId> resumed_profile(const std::optional<ExecutionProcess>& latest,
                                                            Uuid chat_id, TurnSource source,
                                                            std::optional<std::string>& not_started) {
    // After a run nobody waits for an answer: what a request is refused for is only
    // told there, and an unreadable action is the container's error.
    if (source == TurnSource::AfterRun) {
        if (!latest) {
            not_started = fmt::format("No prior CodingAgent process for chat {}. Cannot start queued follow-up.", chat_id);
            return std::nullopt;
        }
        auto action = deployment::parse_stored_action(latest->executor_action);
        if (!action) throw ContainerError::other("Executor action is not a valid ExecutorAction JSON object");
        auto profile = deployment::coding_agent_profile(*action);
        if (!profile) {
            not_started = fmt::format("Latest process for chat {} is not a coding agent; skipping queued follow-up", chat_id);
        }
        return profile;
    }
    if (!latest) {
        if (source == TurnSource::QueuedDraft) {
            throw ChatError::validation("Couldn't find initial coding agent process, has it run yet?");
        }
        throw ChatError::validation("Couldn't find initial coding agent process");
    }
    std::optional<executors::ExecutorAction> action;
    try {
        action = executors::parse_executor_action(json::to_compact(latest->executor_action));
    } catch (const json::DecodeError& e) {
        throw ChatError::validation(e.what());
    }
    const auto profile = deployment::coding_agent_profile(*action);
    if (!profile) throw ChatError::validation("Couldn't find profile from initial request");
    return profile;
}

/// The rules already given to the main chat (`paths`), read from the sub-chat's
/// worktree; none when there are none or none can be read.
asio::awaitable<std::optional<std::string>> inherited_rules_block(std::vector<std::string> paths,
                                                                  const models::Chat& subchat,
                                                                  const models::Project& project) {
    if (paths.empty()) co_return std::nullopt;
    std::set<std::string> set(paths.begin(), paths.end());
    std::filesystem::path base(*subchat.container_ref);
    auto rules = co_await services::rules::RulesService::load_rules_with_priority(std::move(set), std::move(base),
                                                                                  project.always_included_rules);
    if (rules.empty()) co_return std::nullopt;
    co_return services::rules::RulesService::format_rules_prompt(rules);
}

/// The action of a turn: with a session its follow-up, the rules before the visible
/// prompt; without one the session's beginning, the chat's hidden prompt before the
/// rules. `cleanup` follows it.
executors::ExecutorAction turn_action(std::string_view visible, const std::optional<std::string>& session_id,
                                      const executors::ExecutorProfileId& profile,
                                      const std::optional<std::string>& hidden_prompt,
                                      const std::optional<std::string>& rules,
                                      std::unique_ptr<executors::ExecutorAction> cleanup = nullptr) {
    if (session_id) {
        const std::vector<std::optional<std::string>> hidden = {rules};
        return executors::ExecutorAction(
            executors::CodingAgentFollowUpRequest{utils::prompt::build_full_prompt(visible, hidden), *session_id, profile},
            std::move(cleanup));
    }
    const std::vector<std::optional<std::string>> hidden = {hidden_prompt, rules};
    return executors::ExecutorAction(
        executors::CodingAgentInitialRequest{utils::prompt::build_full_prompt(visible, hidden), profile},
        std::move(cleanup));
}

/// Whether a kept process of the chat runs, whatever it runs: a dev server or a
/// script counts as much as the agent, and a queued draft waits for all of them.
asio::awaitable<bool> chat_has_running_process(db::DbPool& pool, Uuid chat_id) {
    const auto processes = co_await ExecutionProcess::find_by_chat_id(pool, chat_id, false);
    for (const auto& p : processes) {
        if (p.status == models::ExecutionProcessStatus::Running) co_return true;
    }
    co_return false;
}

}  // namespace

/// Links the images to the task and copies them into the worktree (when there is
/// one); gives the prompt with its image links made absolute.
asio::awaitable<std::string> TurnDoor::bring_images(Uuid task_id, const std::vector<Uuid>& image_ids,
                                          const std::optional<std::filesystem::path>& worktree, std::string prompt,
                                          TurnSource source) {
    const auto& images = hooks_.images;
    if (source == TurnSource::AfterRun) {
        // The draft was sent already as far as its writer knows: images are a
        // convenience that never holds the turn back.
        try {
            co_await models::TaskImage::associate_many_dedup(pool(), task_id, image_ids);
        } catch (const std::exception&) {
            // A missing link to the task costs nothing the turn needs.
        }
        if (!worktree || !images) co_return prompt;
        std::optional<std::string> image_error;
        try {
            co_await images->copy_follow_up_images(*worktree, image_ids);
        } catch (const std::exception& e) {
            image_error = e.what();
        }
        if (image_error) {
            log()->warn("Failed to copy images to worktree: {}", *image_error);
            co_return prompt;
        }
        co_return images->canonicalise_image_paths(std::move(prompt), *worktree);
    }
    // A request that is refused leaves nothing behind: the copy, which refuses an
    // images folder leading out of the worktree, goes before the link to the task.
    if (worktree && images) {
        co_await images->copy_follow_up_images(*worktree, image_ids);
        prompt = images->canonicalise_image_paths(std::move(prompt), *worktree);
    }
    co_await models::TaskImage::associate_many_dedup(pool(), task_id, image_ids);
    co_return prompt;
}

// The door

TurnDoor::TurnDoor(const db::DatabaseService& db, const deployment::DeploymentHooks& hooks, ChatWorktrees& worktrees,
                   RunningExecutions& executions)
    : db_(db), hooks_(hooks), worktrees_(worktrees), executions_(executions) {}

asio::awaitable<TurnDoor::TaskTurn> TurnDoor::task_turn(Uuid task_id) { co_return co_await turns_.lock(task_id); }

asio::awaitable<TurnPlace> TurnDoor::read_place(Uuid chat_id) {
    auto reading = co_await models::ChatTurnReading::read(pool(), chat_id);
    co_return place_of(std::move(reading));
}

TurnPlace TurnDoor::place_of(models::ChatTurnReading&& reading) {
    if (!reading.chat) throw ContainerError::gone("Chat not found");
    if (!reading.task) throw ContainerError::gone("Task not found");
    return TurnPlace{std::move(*reading.chat), std::move(*reading.task), std::move(reading.project)};
}

asio::awaitable<TurnPlace> TurnDoor::with_worktree(TurnPlace place) {
    if (!place.project) throw ContainerError::database(db::RowNotFound());
    const bool had_worktree = place.chat.container_ref && place.chat.branch;
    co_await worktrees_.ensure_worktree(place.chat, place.task, *place.project);
    if (had_worktree) co_return place;
    // A chat that had no worktree has one now, recorded on its row: the run goes there.
    auto fresh = co_await models::Chat::find_by_id(pool(), place.chat.id);
    if (!fresh) throw ContainerError::gone("Chat not found");
    place.chat = std::move(*fresh);
    co_return place;
}

asio::awaitable<TurnStarted> TurnDoor::turn_in_place(models::ChatTurnReading reading, TurnRequest request) {
    const TurnSource source = request.source;
    TurnStarted out;
    const std::optional<std::string> session_id = std::move(reading.session_id);
    const std::optional<ExecutionProcess> latest_agent_run = std::move(reading.latest_agent_run);
    const std::vector<std::string> applied_rules = std::move(reading.applied_rule_paths);
    TurnPlace place = co_await with_worktree(place_of(std::move(reading)));
    const models::Chat& chat = place.chat;

    // Only a message may begin a session: a queued draft was written to go on one.
    if (!session_id && source == TurnSource::QueuedDraft) {
        throw ChatError::validation("Couldn't find a prior session_id, please create a new chat");
    }
    if (!session_id && source == TurnSource::AfterRun) {
        out.not_started = fmt::format("No session id found for chat {}. Cannot start queued follow-up.", chat.id);
        co_return out;
    }
    ExecutorProfileId profile;
    if (session_id) {
        const auto resumed = resumed_profile(latest_agent_run, chat.id, source, out.not_started);
        if (!resumed) co_return out;
        // The variant is the request's alone: none runs the agent's default configuration.
        profile = ExecutorProfileId{resumed->executor, request.variant};
    } else {
        profile = executors::parse_executor_profile_id(json::to_compact(chat.executor_profile_id));
        if (request.executor) {
            profile = ExecutorProfileId{*request.executor, request.variant};
            out.to_store = profile;
        } else if (request.variant) {
            profile.variant = request.variant;
        }
    }

    std::optional<std::filesystem::path> worktree;
    if (chat.container_ref) worktree = std::filesystem::path(*chat.container_ref);
    std::string visible = std::move(request.prompt);
    if (request.image_ids) {
        visible = co_await bring_images(place.task.id, *request.image_ids, worktree, std::move(visible), source);
    }

    // The rules are chosen for what the user sends now; a draft sent after a run goes
    // as it was written.
    std::vector<services::rules::RuleWithPriority> rules;
    if (source != TurnSource::AfterRun) {
        rules = co_await select_turn_rules(*place.project, applied_rules, chat, visible, profile.executor);
    }
    std::optional<std::string> rules_block;
    if (!rules.empty()) rules_block = services::rules::RulesService::format_rules_prompt(rules);

    std::unique_ptr<ExecutorAction> cleanup;
    if (place.project->cleanup_script) {
        cleanup = std::make_unique<ExecutorAction>(executors::ScriptRequest{
            *place.project->cleanup_script, executors::ScriptRequestLanguage::Bash,
            executors::ScriptContext::CleanupScript});
    }
    auto action = turn_action(visible, session_id, profile, chat.hidden_prompt, rules_block, std::move(cleanup));
    out.process = co_await start_with_rules(std::move(place), std::move(action), ExecutionProcessRunReason::CodingAgent,
                                            rules);
    co_return out;
}

asio::awaitable<ExecutionProcess> TurnDoor::start_with_rules(TurnPlace place, ExecutorAction action,
                                                             ExecutionProcessRunReason reason,
                                                             const std::vector<services::rules::RuleWithPriority>& rules) {
    const Uuid chat_id = place.chat.id;
    auto process = co_await executions_.start(std::move(place), std::move(action), reason);
    // Recorded only once the agent has them: a start that failed sent none.
    if (!rules.empty()) co_await record_sent_rules(chat_id, rules);
    co_return process;
}

asio::awaitable<ExecutionProcess> TurnDoor::send_message(const models::Chat& chat, TurnRequest request) {
    const std::optional<std::int64_t> draft_version = request.draft_version;
    std::optional<FollowUpDraft> draft_before;
    std::optional<TurnStarted> started;
    {
        auto turn = co_await turns_.lock(chat.task_id);
        // The draft as the message found it: only that version is emptied after the
        // start, so that text saved or queued while the turn starts is kept. A sender
        // that names the version its text was made from empties only that one: text
        // another window saved since is that window's, not what was sent.
        auto reading = co_await models::ChatTurnReading::read(pool(), chat.id);
        draft_before = reading.draft;
        started = co_await turn_in_place(std::move(reading), std::move(request));
    }
    co_await settle_message(chat.id, *started, draft_before, draft_version);
    co_return std::move(*started->process);
}

asio::awaitable<void> TurnDoor::settle_message(Uuid chat_id, const TurnStarted& started,
                                               const std::optional<FollowUpDraft>& draft_before,
                                               std::optional<std::int64_t> draft_version) {
    auto& pool = this->pool();
    if (started.to_store) {
        std::optional<std::string> failure;
        try {
            co_await models::Chat::update_executor_profile_id(pool, chat_id, json::to_json(*started.to_store));
        } catch (const db::DatabaseError& e) {
            failure = e.what();
        }
        if (failure) throw ChatError::database(db::DatabaseError(*failure));
    }
    // A queued draft is a message sent from another window, waiting for its turn: this
    // message does not stand for it, so it stays and goes out when this turn ends.
    if (!draft_before || draft_before->queued) co_return;
    try {
        co_await FollowUpDraft::clear_after_send_at(pool, chat_id, draft_version.value_or(draft_before->version));
    } catch (const std::exception& e) {
        // The turn runs; a draft that keeps its text is only a nuisance.
        log()->warn("Follow-up draft of chat {} keeps its text: {}", chat_id, e.what());
    }
}

asio::awaitable<std::vector<services::rules::RuleWithPriority>> TurnDoor::select_turn_rules(
    const models::Project& project, const std::vector<std::string>& applied, const models::Chat& chat,
    const std::string& visible, executors::BaseCodingAgent agent) {
    std::vector<services::rules::RuleWithPriority> rules;
    try {
        rules = co_await services::rules::RulesService::rules_for_prompt(project, applied, visible,
                                                                         chat.container_ref, agent, false);
    } catch (const std::exception& e) {
        log()->warn("Turn of chat {} runs without its rules: {}", chat.id, e.what());
        rules.clear();
    }
    co_return rules;
}

asio::awaitable<void> TurnDoor::record_sent_rules(Uuid chat_id,
                                                  const std::vector<services::rules::RuleWithPriority>& rules) {
    std::optional<std::string> failure;
    try {
        co_await services::rules::RulesService::track_applied_rules(pool(), chat_id, rules);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // The agent has its rules; the next turn sends them once more.
    if (failure) log()->warn("Rules sent to chat {} are not recorded: {}", chat_id, *failure);
}

asio::awaitable<QueuedSend> TurnDoor::send_queued_draft(const models::Chat& chat, TurnSource source) {
    auto& pool = this->pool();
    QueuedSend out;
    // Under the task's turn from the look at the chat's runs to the start: no other
    // start of the task comes between, so a draft never goes out beside a run.
    auto turn = co_await turns_.lock(chat.task_id);
    std::optional<FollowUpDraft> claimed;
    {
        if (co_await chat_has_running_process(pool, chat.id)) {
            out.outcome = QueuedSend::Outcome::Busy;
            co_return out;
        }
        // A prompt of white space alone is no message, whatever the claim's own test.
        const auto draft = co_await FollowUpDraft::find_by_chat_id(pool, chat.id);
        if (!draft || !draft->queued || draft->sending || utils::text::trim(draft->prompt).empty()) co_return out;
        std::optional<std::string> claim_failure;
        try {
            // The claim answers the draft it claimed: that text is what is sent.
            claimed = co_await FollowUpDraft::claim_for_sending(pool, chat.id);
        } catch (const std::exception& e) {
            claim_failure = e.what();
        }
        if (claim_failure) log()->warn("Queued follow-up for chat {} was not claimed: {}", chat.id, *claim_failure);
        if (!claimed) co_return out;
    }

    TurnRequest request;
    request.source = source;
    request.prompt = claimed->prompt;
    request.variant = claimed->variant;
    request.image_ids = claimed->image_ids;
    std::optional<TurnStarted> started;
    std::exception_ptr failure;
    try {
        auto reading = co_await models::ChatTurnReading::read(pool, chat.id);
        started = co_await turn_in_place(std::move(reading), std::move(request));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure || !started->process) {
        // From the claim on the draft was ours: whatever stopped the send puts it back
        // into the queue, so that the prompt is not lost.
        if (started && started->not_started) log()->warn("{}", *started->not_started);
        std::optional<std::string> release_failure;
        try {
            co_await FollowUpDraft::release_sending(pool, chat.id);
        } catch (const std::exception& e) {
            release_failure = e.what();
        }
        if (release_failure) {
            log()->error("Failed to put the follow-up draft of chat {} back into the queue: {}", chat.id,
                         *release_failure);
        }
        if (failure) std::rethrow_exception(failure);
        out.outcome = QueuedSend::Outcome::NotStarted;
        out.not_started = std::move(started->not_started);
        co_return out;
    }
    try {
        // Text saved while the turn started is another draft: it stays, only the
        // claim is given up.
        if (!co_await FollowUpDraft::clear_after_send_at(pool, chat.id, claimed->version)) {
            co_await FollowUpDraft::release_sending(pool, chat.id);
        }
    } catch (const std::exception& e) {
        // The turn runs; a draft that keeps its text is only a nuisance, and after a
        // run not worth a line of the log.
        if (source != TurnSource::AfterRun) log()->warn("Follow-up draft of chat {} keeps its text: {}", chat.id, e.what());
    }
    out.outcome = QueuedSend::Outcome::Sent;
    out.process = std::move(started->process);
    co_return out;
}

asio::awaitable<std::optional<std::string>> TurnDoor::start_sequel(RunSequel sequel) {
    std::optional<std::string> failure;
    if (sequel.kind == RunSequel::Kind::NextAction) {
        try {
            co_await start_next_action(std::move(sequel.context));
        } catch (const std::exception& e) {
            failure = e.what();
        }
        co_return failure;
    }
    const Uuid chat_id = sequel.context.chat.id;
    std::optional<QueuedSend> sent;
    try {
        sent = co_await send_queued_draft(sequel.context.chat, TurnSource::AfterRun);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log()->error("Failed to start queued follow-up for chat {}: {}", chat_id, *failure);
        co_return failure;
    }
    co_return std::move(sent->not_started);
}

asio::awaitable<ExecutionProcess> TurnDoor::start_subchat_turn(const models::Chat& main_chat,
                                                               const models::Chat& subchat, std::string prompt,
                                                               ExecutorProfileId profile) {
    auto& pool = this->pool();
    auto turn = co_await turns_.lock(subchat.task_id);
    // The main chat's reading gives the task, its project and the rules the main chat
    // was given, read once; the sub-chat's row is read beside it.
    auto main_place = co_await models::ChatTurnReading::read(pool, main_chat.id);
    std::vector<std::string> inherited = std::move(main_place.applied_rule_paths);
    auto place = place_of(std::move(main_place));
    auto fresh = co_await models::Chat::find_by_id(pool, subchat.id);
    if (!fresh) throw ContainerError::gone("Chat not found");
    place.chat = std::move(*fresh);

    std::optional<std::string> failure;
    if (!inherited.empty()) {
        try {
            co_await models::ChatAppliedRule::record_many(pool, subchat.id, inherited);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    if (failure) {
        log()->warn("Failed to copy applied rules from main chat {} to subchat {}: {}", main_chat.id, subchat.id,
                    *failure);
        // What the sub-chat is not recorded to have had, it is not given either.
        inherited.clear();
    }

    place = co_await with_worktree(std::move(place));

    std::optional<std::string> rules;
    if (place.chat.container_ref) {
        failure.reset();
        try {
            rules = co_await inherited_rules_block(std::move(inherited), place.chat, *place.project);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) log()->warn("Failed to get formatted rules for subchat {}: {}", subchat.id, *failure);
    }
    if (rules) {
        failure.reset();
        try {
            co_await models::Chat::update_hidden_prompt(pool, subchat.id, *rules);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) log()->warn("Failed to persist hidden prompt for subchat {}: {}", subchat.id, *failure);
    }

    // The rules go as the session's hidden part: the sub-chat begins its session here.
    auto action = turn_action(prompt, std::nullopt, profile, std::nullopt, rules);
    co_return co_await executions_.start(std::move(place), std::move(action), ExecutionProcessRunReason::CodingAgent);
}

asio::awaitable<ExecutionProcess> TurnDoor::start_chat(models::Chat chat, ExecutorProfileId profile) {
    auto turn = co_await turns_.lock(chat.task_id);
    auto place = co_await read_place(chat.id);
    if (!place.project) throw ContainerError::database(db::RowNotFound());
    try {
        co_await worktrees_.create_for(place.chat, place.task, *place.project);
    } catch (...) {
        deployment::rethrow_as_container_error();
    }
    auto fresh = co_await models::Chat::find_by_id(pool(), chat.id);
    if (!fresh) throw ContainerError::gone("Chat not found");
    place.chat = std::move(*fresh);
    if (!place.chat.container_ref) throw ContainerError::other("Container ref not found");
    const std::filesystem::path worktree(*place.chat.container_ref);

    std::string prompt;
    try {
        prompt = co_await models::Chat::resolve_prompt(pool(), place.chat);
    } catch (...) {
        deployment::rethrow_as_container_error();
    }
    auto full = utils::prompt::build_full_prompt(prompt, {place.chat.hidden_prompt});
    full = hooks_.images->canonicalise_image_paths(std::move(full), worktree);

    const auto& project = *place.project;
    std::unique_ptr<ExecutorAction> cleanup;
    if (project.cleanup_script) {
        cleanup = std::make_unique<ExecutorAction>(executors::ScriptRequest{
            *project.cleanup_script, executors::ScriptRequestLanguage::Bash, executors::ScriptContext::CleanupScript});
    }
    ExecutorAction agent(executors::CodingAgentInitialRequest{std::move(full), std::move(profile)}, std::move(cleanup));
    if (project.setup_script) {
        ExecutorAction setup(executors::ScriptRequest{*project.setup_script, executors::ScriptRequestLanguage::Bash,
                                                      executors::ScriptContext::SetupScript},
                             std::make_unique<ExecutorAction>(std::move(agent)));
        co_return co_await executions_.start(std::move(place), std::move(setup), ExecutionProcessRunReason::SetupScript);
    }
    co_return co_await executions_.start(std::move(place), std::move(agent), ExecutionProcessRunReason::CodingAgent);
}

asio::awaitable<ExecutionProcess> TurnDoor::start_action(models::Chat chat, ExecutorAction action,
                                                         ExecutionProcessRunReason reason) {
    auto turn = co_await turns_.lock(chat.task_id);
    // The chat as it stands, with its task and project, in one reading.
    auto place = co_await read_place(chat.id);
    co_return co_await executions_.start(std::move(place), std::move(action), reason);
}

asio::awaitable<void> TurnDoor::start_next_action(models::ExecutionContext context) {
    auto action = deployment::parse_stored_action(context.execution_process.executor_action);
    if (!action) throw ContainerError::other("Executor action is not a valid ExecutorAction JSON object");
    const auto reason = context.execution_process.run_reason;
    if (!action->next_action) {
        if (reason == ExecutionProcessRunReason::SetupScript) {
            throw ContainerError::other("No next action configured for SetupScript");
        }
        log()->debug("No next action configured");
        co_return;
    }
    ExecutionProcessRunReason next_reason = reason;
    switch (reason) {
        case ExecutionProcessRunReason::SetupScript: next_reason = ExecutionProcessRunReason::CodingAgent; break;
        case ExecutionProcessRunReason::CodingAgent: next_reason = ExecutionProcessRunReason::CleanupScript; break;
        default:
            log()->warn("Unexpected run reason: {}, defaulting to current reason", deployment::run_reason_debug(reason));
            break;
    }
    ExecutorAction next = *action->next_action;
    const auto next_text = executors::to_compact_text(next);
    co_await start_action(std::move(context.chat), std::move(next), next_reason);
    log()->debug("Started next action: {}", next_text);
}

asio::awaitable<void> TurnDoor::stop_chat_runs(Uuid chat_id) {
    std::vector<ExecutionProcess> processes;
    std::optional<std::string> failure;
    try {
        processes = co_await ExecutionProcess::find_by_chat_id(pool(), chat_id, false);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log()->debug("Runs of chat {} were not read to be stopped: {}", chat_id, *failure);
        co_return;
    }
    for (auto& process : processes) {
        if (process.status != models::ExecutionProcessStatus::Running) continue;
        const Uuid id = process.id;
        failure.reset();
        try {
            const StopOutcome killed;
            co_await executions_.stop(std::move(process), killed);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) log()->debug("Failed to stop execution process {} for task chat {}: {}", id, chat_id, *failure);
    }
}

asio::awaitable<ReplacedTurn> TurnDoor::replace_turn(const models::Chat& chat, Uuid replaced_id, std::string prompt,
                                                     ExecutorProfileId profile) {
    auto& pool = this->pool();
    // From the stop of the chat's runs through the new row: no other start of the task
    // comes between, and a deletion finds either the new run or no task.
    auto turn = co_await turns_.lock(chat.task_id);
    // A replacement the stopping server would refuse leaves the chat as it was: refused
    // before its runs are stopped, and again before they are dropped.
    executions_.refuse_when_stopping();
    co_await stop_chat_runs(chat.id);
    executions_.refuse_when_stopping();
    ReplacedTurn out;
    out.dropped = co_await ExecutionProcess::drop_at_and_after(pool, chat.id, replaced_id);

    // Read after the drop: the session resumed is the one the turn before the
    // replaced one left, and the rules the chat already had are those still kept.
    auto reading = co_await models::ChatTurnReading::read(pool, chat.id);
    const std::optional<std::string> session_id = std::move(reading.session_id);
    const std::vector<std::string> applied_rules = std::move(reading.applied_rule_paths);
    auto place = place_of(std::move(reading));
    std::vector<services::rules::RuleWithPriority> rules;
    if (place.project) rules = co_await select_turn_rules(*place.project, applied_rules, place.chat, prompt, profile.executor);
    std::optional<std::string> rules_block;
    if (!rules.empty()) rules_block = services::rules::RulesService::format_rules_prompt(rules);
    auto action = turn_action(prompt, session_id, profile, place.chat.hidden_prompt, rules_block);
    out.process = co_await start_with_rules(std::move(place), std::move(action), ExecutionProcessRunReason::CodingAgent,
                                            rules);
    co_return out;
}

asio::awaitable<ExecutionProcess> TurnDoor::exit_plan_mode(ExecutionProcess process, models::Chat chat) {
    // The stop records the planning run as completed with exit code 0 once its group
    // is gone, so the exit monitor never races it for the final status.
    const StopOutcome completed{models::ExecutionProcessStatus::Completed, 0};
    try {
        co_await executions_.stop(process, completed);
    } catch (const std::exception& e) {
        log()->error("Failed to stop execution process {}: {}", process.id, e.what());
        throw;
    }

    std::optional<ExecutorAction> action;
    try {
        action = json::from_json<ExecutorAction>(process.executor_action);
    } catch (const std::exception& e) {
        throw ContainerError::other(e.what());
    }
    auto profile = deployment::coding_agent_profile(*action);
    if (!profile) throw ContainerError::other("exit plan mode tool called on non-coding agent action");
    std::unique_ptr<ExecutorAction> next;
    if (action->next_action) next = std::make_unique<ExecutorAction>(*action->next_action);

    std::optional<models::ExecutorSession> session;
    try {
        session = co_await models::ExecutorSession::find_by_execution_process_id(pool(), process.id);
    } catch (...) {
        deployment::rethrow_as_container_error();
    }
    if (!session || !session->session_id) {
        log()->warn("No executor session found for execution process {}", process.id);
        throw ContainerError::other("No executor session found");
    }
    ExecutorAction follow_up(executors::CodingAgentFollowUpRequest{"The plan has been approved, please execute it.",
                                                                   *session->session_id,
                                                                   ExecutorProfileId{profile->executor, std::nullopt}},
                             std::move(next));
    co_return co_await start_action(std::move(chat), std::move(follow_up), ExecutionProcessRunReason::CodingAgent);
}

}  // namespace orvanta::local_deployment
