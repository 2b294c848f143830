#include "local_deployment/running_executions.hpp"

namespace orvanta::local_deployment {

namespace asio = boost::asio;
using db::models::ExecutionContext;
using db::models::ExecutionProcessRunReason;

asio::awaitable<void> RunningExecutions::report_queued_draft(ExecutionContext context) {
    // The cleanup script runs right after an agent's turn and holds back a follow-up
    // queued meanwhile; its end hands the draft on, so that the draft is not stuck
    // until some later agent turn ends.
    const auto reason = context.execution_process.run_reason;
    if (reason != ExecutionProcessRunReason::CodingAgent && reason != ExecutionProcessRunReason::CleanupScript) co_return;
    if (!sequel_) co_return;
    RunSequel queued{RunSequel::Kind::QueuedDraft, context};
    const auto not_sent = co_await sequel_(std::move(queued));
    // The claimed draft went back into the queue: the ended run's log says why it did
    // not go, so that the prompt is not lost without a word.
    if (not_sent) logs_.push_error(context.execution_process.id, "Queued follow-up was not sent: " + *not_sent);
}

}  // namespace orvanta::local_deployment
