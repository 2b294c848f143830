#include "db/models/follow_up_draft.hpp"
#include "db/models/image.hpp"
#include "deployment/container_error.hpp"
#include "local_deployment/running_executions.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace orvanta::local_deployment {

namespace asio = boost::asio;
using db::models::ExecutionContext;
using db::models::ExecutionProcess;
using db::models::ExecutionProcessRunReason;
using db::models::ExecutionProcessStatus;
using deployment::ContainerError;

namespace {
auto log() { return utils::logger("local_deployment::queued_followups"); }
}  // namespace

asio::awaitable<void> RunningExecutions::process_queued_followup(ExecutionContext context) {
    // The cleanup script runs right after an agent's turn and holds back a follow-up
    // queued meanwhile; its end hands the draft on, so that the draft is not stuck
    // until some later agent turn ends.
    const auto reason = context.execution_process.run_reason;
    if (reason != ExecutionProcessRunReason::CodingAgent && reason != ExecutionProcessRunReason::CleanupScript) co_return;
    std::optional<std::string> error;
    try {
        co_await try_consume_queued_followup(context);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) log()->error("Failed to start queued follow-up for chat {}: {}", context.chat.id, *error);
}

asio::awaitable<void> RunningExecutions::try_consume_queued_followup(ExecutionContext context) {
    const Uuid chat_id = context.chat.id;
    const Uuid ended_id = context.execution_process.id;
    std::optional<db::models::FollowUpDraft> draft;
    try {
        const auto processes = co_await ExecutionProcess::find_by_chat_id(pool(), chat_id, false);
        for (const auto& p : processes) {
            // A dev server or terminal beside the agent holds nothing back: the draft
            // waits only for the agent's own chain (setup, turn, cleanup).
            if (p.status != ExecutionProcessStatus::Running) continue;
            if (p.run_reason == ExecutionProcessRunReason::DevServer || p.run_reason == ExecutionProcessRunReason::Terminal) {
                continue;
            }
            co_return;
        }
        draft = co_await db::models::FollowUpDraft::find_by_chat_id(pool(), chat_id);
    } catch (...) {
        deployment::rethrow_as_container_error();
    }
    if (!draft || !draft->queued || utils::text::trim(draft->prompt).empty()) co_return;
    // The claim answers the draft it claimed: that text, not the one read above, is sent.
    std::optional<db::models::FollowUpDraft> claimed;
    try {
        claimed = co_await db::models::FollowUpDraft::claim_for_sending(pool(), chat_id);
    } catch (const std::exception&) {
        claimed.reset();
    }
    if (!claimed) co_return;
    draft = std::move(claimed);

    // From here on the draft is ours: whatever stops the send puts it back into the
    // queue and says why in the ended run's log, so that the prompt is not lost.
    std::optional<std::string> failure;    // the send could not go on; returned as an error
    std::optional<std::string> not_sent;   // nothing to resume; only logged
    try {
        const std::string worktree = co_await worktrees_.ensure_container_exists(context.chat);
        auto session_id = co_await ExecutionProcess::find_latest_session_id_by_chat(pool(), chat_id);
        std::optional<ExecutionProcess> latest;
        if (session_id) {
            latest = co_await ExecutionProcess::find_latest_by_chat_and_run_reason(pool(), chat_id,
                                                                                   ExecutionProcessRunReason::CodingAgent);
        }
        std::optional<executors::ExecutorProfileId> profile;
        if (latest) {
            auto action = deployment::parse_stored_action(latest->executor_action);
            if (!action) throw ContainerError::other("Executor action is not a valid ExecutorAction JSON object");
            profile = deployment::coding_agent_profile(*action);
        }
        if (!session_id) {
            not_sent = "No session id found for chat " + chat_id.to_string() + ". Cannot start queued follow-up.";
        } else if (!latest) {
            not_sent = "No prior CodingAgent process for chat " + chat_id.to_string() + ". Cannot start queued follow-up.";
        } else if (!profile) {
            not_sent = "Latest process for chat " + chat_id.to_string() + " is not a coding agent; skipping queued follow-up";
        } else {
            std::unique_ptr<executors::ExecutorAction> cleanup;
            auto project = co_await db::models::Task::parent_project(pool(), context.task);
            if (project && project->cleanup_script) {
                cleanup = std::make_unique<executors::ExecutorAction>(executors::ScriptRequest{
                    *project->cleanup_script, executors::ScriptRequestLanguage::Bash,
                    executors::ScriptContext::CleanupScript});
            }
            std::string prompt = draft->prompt;
            if (draft->image_ids) {
                try {
                    co_await db::models::TaskImage::associate_many_dedup(pool(), context.task.id, *draft->image_ids);
                } catch (const std::exception&) {
                    // Linking the images to the task is a convenience; the follow-up still goes.
                }
                std::optional<std::string> image_error;
                try {
                    co_await hooks_.images->copy_follow_up_images(worktree, *draft->image_ids);
                } catch (const std::exception& e) {
                    image_error = e.what();
                }
                if (image_error) log()->warn("Failed to copy images to worktree: {}", *image_error);
                else prompt = hooks_.images->canonicalise_image_paths(std::move(prompt), worktree);
            }
            executors::ExecutorAction follow_up(
                executors::CodingAgentFollowUpRequest{std::move(prompt), *session_id,
                                                      executors::ExecutorProfileId{profile->executor, draft->variant}},
                std::move(cleanup));
            co_await container_.start_execution(context.chat, std::move(follow_up), ExecutionProcessRunReason::CodingAgent);
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }

    if (failure || not_sent) {
        std::string why;
        if (failure) {
            why = *failure;
        } else {
            why = *not_sent;
        }
        if (not_sent) log()->warn("{}", *not_sent);
        try {
            co_await db::models::FollowUpDraft::release_sending(pool(), chat_id);
        } catch (const std::exception& e) {
            log()->error("Failed to put the follow-up draft of chat {} back into the queue: {}", chat_id, e.what());
        }
        logs_.push_error(ended_id, "Queued follow-up was not sent: " + why);
        if (failure) throw ContainerError::other(*failure);
        co_return;
    }
    try {
        // Text saved while the follow-up started is another draft: it stays, only the
        // claim is given up.
        if (!co_await db::models::FollowUpDraft::clear_after_send_at(pool(), chat_id, draft->version)) {
            co_await db::models::FollowUpDraft::release_sending(pool(), chat_id);
        }
    } catch (const std::exception&) {
        // The follow-up runs; a draft that keeps its text is only a nuisance.
    }
}

}  // namespace orvanta::local_deployment
