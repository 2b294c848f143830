#include "local_deployment/chat_turns.hpp"

#include <exception>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>

#include "db/error.hpp"
#include "db/models/chat_applied_rule.hpp"
#include "db/models/image.hpp"
#include "db/models/project.hpp"
#include "deployment/container_error.hpp"
#include "executors/actions.hpp"
#include "services/rules/rules_service.hpp"
#include "utils/json/error.hpp"
#include "utils/json/writer.hpp"
#include "utils/log.hpp"
#include "utils/prompt.hpp"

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

auto log() { return utils::logger("local_deployment::chat_turns"); }

/// The agent of the chat's newest coding-agent turn, for a turn that resumes its
/// session; none (with the reason in `not_started`) when a send after a run finds
/// nothing to resume.
asio::awaitable<std::optional<executors::ExecutorProfileId>> resumed_profile(db::DbPool& pool, Uuid chat_id,
                                                                            TurnSource source,
                                                                            std::optional<std::string>& not_started) {
    const auto latest =
        co_await ExecutionProcess::find_latest_by_chat_and_run_reason(pool, chat_id, ExecutionProcessRunReason::CodingAgent);
    // After a run nobody waits for an answer: what a request is refused for is only
    // told there, and an unreadable action is the container's error.
    if (source == TurnSource::AfterRun) {
        if (!latest) {
            not_started = "No prior CodingAgent process for chat " + chat_id.to_string() + ". Cannot start queued follow-up.";
            co_return std::nullopt;
        }
        auto action = deployment::parse_stored_action(latest->executor_action);
        if (!action) throw ContainerError::other("Executor action is not a valid ExecutorAction JSON object");
        auto profile = deployment::coding_agent_profile(*action);
        if (!profile) {
            not_started = "Latest process for chat " + chat_id.to_string() + " is not a coding agent; skipping queued follow-up";
        }
        co_return profile;
    }
    if (!latest) {
        if (source == TurnSource::QueuedDraft) {
            throw ChatError::validation("Couldn't find initial coding agent process, has it run yet?");
        }
        throw ChatError::validation("Couldn't find initial coding agent process");
    }
    std::optional<std::string> unreadable;
    std::optional<executors::ExecutorAction> action;
    try {
        action = executors::parse_executor_action(json::to_compact(latest->executor_action));
    } catch (const json::DecodeError& e) {
        unreadable = e.what();
    }
    if (unreadable) throw ChatError::validation(*unreadable);
    const auto profile = deployment::coding_agent_profile(*action);
    if (!profile) throw ChatError::validation("Couldn't find profile from initial request");
    co_return profile;
}

/// Links the images to the task and copies them into the worktree (when there is
/// one); gives the prompt with its image links made absolute.
asio::awaitable<std::string> bring_images(TurnServices services, Uuid task_id, const std::vector<Uuid>& image_ids,
                                          const std::optional<std::filesystem::path>& worktree, std::string prompt,
                                          TurnSource source) {
    const auto& images = services.hooks.images;
    if (source == TurnSource::AfterRun) {
        // The draft was sent already as far as its writer knows: images are a
        // convenience that never holds the turn back.
        try {
            co_await models::TaskImage::associate_many_dedup(services.pool, task_id, image_ids);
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
    co_await models::TaskImage::associate_many_dedup(services.pool, task_id, image_ids);
    co_return prompt;
}

/// The rules already given to the main chat, read from the sub-chat's worktree; none
/// when there are none or none can be read.
asio::awaitable<std::optional<std::string>> inherited_rules_block(db::DbPool& pool, const models::Chat& subchat,
                                                                  const models::Project& project) {
    auto paths = co_await models::ChatAppliedRule::find_rule_paths_by_chat_id(pool, subchat.id);
    if (paths.empty()) co_return std::nullopt;
    const auto current = co_await models::Project::find_by_id(pool, project.id);
    if (!current) throw services::rules::RulesError("Project not found");
    std::set<std::string> set(paths.begin(), paths.end());
    std::filesystem::path base(*subchat.container_ref);
    auto rules = co_await services::rules::RulesService::load_rules_with_priority(std::move(set), std::move(base),
                                                                                  current->always_included_rules);
    if (rules.empty()) co_return std::nullopt;
    co_return services::rules::RulesService::format_rules_prompt(rules);
}

}  // namespace

executors::ExecutorAction turn_action(std::string_view visible, const std::optional<std::string>& session_id,
                                      const executors::ExecutorProfileId& profile,
                                      const std::optional<std::string>& hidden_prompt,
                                      const std::optional<std::string>& rules,
                                      std::unique_ptr<executors::ExecutorAction> cleanup) {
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

asio::awaitable<std::optional<std::string>> rules_for_turn(db::DbPool& pool, Uuid project_id, const models::Chat& chat,
                                                           std::string visible, executors::BaseCodingAgent agent) {
    std::optional<std::string> rules;
    try {
        rules = co_await services::rules::RulesService::get_rules_prompt_for_chat(pool, project_id, chat.id,
                                                                                  std::move(visible), chat.container_ref,
                                                                                  agent, false);
    } catch (const std::exception& e) {
        log()->warn("Turn of chat {} runs without its rules: {}", chat.id, e.what());
        rules.reset();
    }
    co_return rules;
}

asio::awaitable<bool> chat_agent_is_running(db::DbPool& pool, Uuid chat_id) {
    const auto processes = co_await ExecutionProcess::find_by_chat_id(pool, chat_id, false);
    for (const auto& p : processes) {
        if (p.status != models::ExecutionProcessStatus::Running) continue;
        if (p.run_reason == ExecutionProcessRunReason::DevServer || p.run_reason == ExecutionProcessRunReason::Terminal) {
            continue;
        }
        co_return true;
    }
    co_return false;
}

asio::awaitable<TurnStarted> start_chat_turn(TurnServices services, const models::Chat& given, TurnRequest request) {
    auto& pool = services.pool;
    const TurnSource source = request.source;
    TurnStarted out;
    models::Chat chat = given;
    const std::string ensured = co_await services.container.ensure_container_exists(chat);
    std::optional<std::filesystem::path> worktree;
    if (source == TurnSource::AfterRun) {
        worktree = std::filesystem::path(ensured);
    } else {
        // A chat that had no worktree has one now, recorded on its row: the turn runs there.
        if (auto fresh = co_await models::Chat::find_by_id(pool, chat.id)) chat = std::move(*fresh);
        if (chat.container_ref) worktree = std::filesystem::path(*chat.container_ref);
    }

    const auto session_id = co_await ExecutionProcess::find_latest_session_id_by_chat(pool, chat.id);
    // Only a message may begin a session: a queued draft was written to go on one.
    if (!session_id && source == TurnSource::QueuedDraft) {
        throw ChatError::validation("Couldn't find a prior session_id, please create a new chat");
    }
    if (!session_id && source == TurnSource::AfterRun) {
        out.not_started = "No session id found for chat " + chat.id.to_string() + ". Cannot start queued follow-up.";
        co_return out;
    }

    executors::ExecutorProfileId profile;
    if (session_id) {
        const auto resumed = co_await resumed_profile(pool, chat.id, source, out.not_started);
        if (!resumed) co_return out;
        // The variant is the request's alone: none runs the agent's default configuration.
        profile = executors::ExecutorProfileId{resumed->executor, request.variant};
    } else {
        profile = executors::parse_executor_profile_id(json::to_compact(chat.executor_profile_id));
        if (request.executor) {
            profile = executors::ExecutorProfileId{*request.executor, request.variant};
            out.to_store = profile;
        } else if (request.variant) {
            profile.variant = request.variant;
        }
    }

    std::optional<models::Task> task = std::move(request.task);
    if (!task) task = co_await models::Chat::parent_task(pool, chat);
    if (!task) throw db::RowNotFound();
    const auto project = co_await models::Task::parent_project(pool, *task);
    // After a run the turn goes without a cleanup script when the project is gone;
    // a request is refused.
    if (!project && source != TurnSource::AfterRun) throw db::RowNotFound();

    std::string visible = std::move(request.prompt);
    if (request.image_ids) {
        visible = co_await bring_images(services, task->id, *request.image_ids, worktree, std::move(visible), source);
    }

    std::unique_ptr<executors::ExecutorAction> cleanup;
    if (project && project->cleanup_script) {
        cleanup = std::make_unique<executors::ExecutorAction>(executors::ScriptRequest{
            *project->cleanup_script, executors::ScriptRequestLanguage::Bash, executors::ScriptContext::CleanupScript});
    }

    // The rules are chosen for what the user sends now; a draft sent after a run goes
    // as it was written.
    std::optional<std::string> rules;
    if (source != TurnSource::AfterRun) {
        rules = co_await rules_for_turn(pool, project->id, chat, visible, profile.executor);
    }
    auto action = turn_action(visible, session_id, profile, chat.hidden_prompt, rules, std::move(cleanup));
    out.process =
        co_await services.container.start_execution(chat, std::move(action), ExecutionProcessRunReason::CodingAgent);
    co_return out;
}

asio::awaitable<TurnStarted> send_claimed_draft(TurnServices services, const models::Chat& chat,
                                                const FollowUpDraft& claimed, TurnSource source,
                                                std::optional<models::Task> task) {
    auto& pool = services.pool;
    TurnRequest request;
    request.source = source;
    request.prompt = claimed.prompt;
    request.variant = claimed.variant;
    request.image_ids = claimed.image_ids;
    request.task = std::move(task);
    std::optional<TurnStarted> started;
    std::exception_ptr failure;
    try {
        started = co_await start_chat_turn(services, chat, std::move(request));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure || !started->process) {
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
        co_return std::move(*started);
    }
    try {
        // Text saved while the turn started is another draft: it stays, only the
        // claim is given up.
        if (!co_await FollowUpDraft::clear_after_send_at(pool, chat.id, claimed.version)) {
            co_await FollowUpDraft::release_sending(pool, chat.id);
        }
    } catch (const std::exception& e) {
        // The turn runs; a draft that keeps its text is only a nuisance, and after a
        // run not worth a line of the log.
        if (source != TurnSource::AfterRun) log()->warn("Follow-up draft of chat {} keeps its text: {}", chat.id, e.what());
    }
    co_return std::move(*started);
}


asio::awaitable<ExecutionProcess> start_subchat_turn(TurnServices services, const models::Chat& main_chat,
                                                     const models::Chat& subchat, const models::Project& project,
                                                     std::string prompt, executors::ExecutorProfileId profile) {
    auto& pool = services.pool;
    std::optional<std::string> failure;
    try {
        auto paths = co_await models::ChatAppliedRule::find_rule_paths_by_chat_id(pool, main_chat.id);
        if (!paths.empty()) co_await models::ChatAppliedRule::record_many(pool, subchat.id, std::move(paths));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log()->warn("Failed to copy applied rules from main chat {} to subchat {}: {}", main_chat.id, subchat.id,
                    *failure);
    }

    co_await services.container.ensure_container_exists(subchat);

    std::optional<std::string> rules;
    if (subchat.container_ref) {
        failure.reset();
        try {
            rules = co_await inherited_rules_block(pool, subchat, project);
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
    // The row as inserted lacks a worktree its main chat did not have; the start needs
    // the one just made.
    models::Chat started = subchat;
    if (auto fresh = co_await models::Chat::find_by_id(pool, subchat.id)) started = std::move(*fresh);
    co_return co_await services.container.start_execution(started, std::move(action),
                                                          ExecutionProcessRunReason::CodingAgent);
}

}  // namespace orvanta::local_deployment
