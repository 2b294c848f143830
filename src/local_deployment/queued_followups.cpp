#include "db/models/follow_up_draft.hpp"
#include "deployment/container_error.hpp"
#include "local_deployment/chat_turns.hpp"
#include "local_deployment/running_executions.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace orvanta::local_deployment {

namespace asio = boost::asio;
using db::models::ExecutionContext;
using db::models::ExecutionProcessRunReason;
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
        // A dev server or terminal beside the agent holds nothing back: the draft
        // waits only for the agent's own chain (setup, turn, cleanup).
        if (co_await chat_agent_is_running(pool(), chat_id)) co_return;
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

    // From here on the draft is ours: whatever stops the send puts it back into the
    // queue and says why in the ended run's log, so that the prompt is not lost.
    std::optional<std::string> failure;
    std::optional<std::string> not_sent;
    try {
        auto started = co_await door_.send_claimed_draft(context.chat, *claimed, TurnSource::AfterRun);
        not_sent = std::move(started.not_started);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        logs_.push_error(ended_id, "Queued follow-up was not sent: " + *failure);
        throw ContainerError::other(*failure);
    }
    if (not_sent) logs_.push_error(ended_id, "Queued follow-up was not sent: " + *not_sent);
}

}  // namespace orvanta::local_deployment
