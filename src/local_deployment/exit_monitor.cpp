#include <algorithm>
#include <cstring>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/error.hpp"
#include "db/write_retry.hpp"
#include "db/models/executor_session.hpp"
#include "deployment/container_error.hpp"
#include "deployment/execution_process_service.hpp"
#include "local_deployment/command.hpp"
#include "local_deployment/running_executions.hpp"
#include "utils/blocking.hpp"
#include "utils/log.hpp"
#include "utils/memory.hpp"

namespace orvanta::local_deployment {

namespace asio = boost::asio;
using db::models::ExecutionContext;
using db::models::ExecutionProcess;
using db::models::ExecutionProcessRunReason;
using db::models::ExecutionProcessStatus;
using deployment::CommitOutcome;
using deployment::PlanStepStatus;

namespace {

auto log() { return utils::logger("local_deployment::exit_monitor"); }

/// What may end a run: the child's exit report, or the executor's end of turn (each
/// empty when its sender went without one).
using RunEnd = std::variant<std::optional<ExitReport>, std::optional<executors::ExecutorExitResult>>;

struct ExitOutcome {
    ExecutionProcessStatus status = ExecutionProcessStatus::Failed;
    std::optional<std::int64_t> exit_code;
    /// The signal that ended the child; its row keeps only -1 as the exit code.
    std::optional<int> signal;
};

ExitOutcome outcome_of(const executors::ExitStatus& st) {
    ExitOutcome out;
    if (st.code) out.exit_code = *st.code;
    else if (st.signal) {
        out.exit_code = -1;
        out.signal = st.signal;
    }
    out.status = st.success() ? ExecutionProcessStatus::Completed : ExecutionProcessStatus::Failed;
    return out;
}

constexpr std::string_view kProgramEndedText = "The agent's program ended before its turn did";

std::string signal_death_text(int signal) {
    std::string text = "Killed by signal " + std::to_string(signal);
    if (const char* abbrev = sigabbrev_np(signal)) text += std::string(" (SIG") + abbrev + ")";
    return text;
}

}  // namespace

void RunningExecutions::spawn_exit_monitor(
    Uuid id, std::optional<executors::OneShotReceiver<executors::ExecutorExitResult>> exit_signal) {
    // The monitor races the child's exit against the end-of-turn signal: both branches
    // complete on one strand, or the losing one is cancelled while it completes.
    const auto strand = asio::make_strand(executor_);
    auto [sender, receiver] = executors::one_shot<ExitReport>(strand);
    auto hold = hold_();
    auto* self = this;
    asio::co_spawn(
        strand,
        [hold, self, id, sender = std::move(sender)]() mutable -> asio::awaitable<void> {
            co_await self->child_watcher(id, std::move(sender));
        },
        asio::detached);
    asio::co_spawn(
        strand,
        [hold, self, id, receiver = std::move(receiver), exit_signal = std::move(exit_signal)]() mutable
        -> asio::awaitable<void> { co_await self->exit_monitor(id, std::move(receiver), std::move(exit_signal)); },
        asio::detached);
}

asio::awaitable<void> RunningExecutions::child_watcher(Uuid id, executors::OneShotSender<ExitReport> report) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto handle = co_await children_->get(id);
        if (!handle) {
            report.send(ExitReport(std::string("Child process removed from store")));
            co_return;
        }
        std::optional<executors::ProcessGroupChild::Pipe> exiting;
        {
            auto guard = co_await (*handle)->lock.write();
            if (auto status = (*handle)->child.try_wait()) {
                report.send(ExitReport(*status));
                co_return;
            }
            exiting = (*handle)->child.exit_watch();
        }
        handle.reset();
        // The exit itself wakes the watcher; the timer only looks again for a child that
        // left the store without exiting, or one the kernel gave no pidfd for.
        timer.expires_after(timings_.child_poll);
        if (exiting) {
            auto exited = exiting->async_wait(executors::ProcessGroupChild::Pipe::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
            auto looking = timer.async_wait(asio::as_tuple(asio::use_awaitable));
            (void)co_await (std::move(exited) || std::move(looking));
        } else {
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
}

asio::awaitable<void> RunningExecutions::exit_monitor(
    Uuid id, executors::OneShotReceiver<ExitReport> report,
    std::optional<executors::OneShotReceiver<executors::ExecutorExitResult>> exit_signal) {
    // Whichever comes first ends the run: the child's exit or the executor's end-of-turn
    // signal. Both are relayed into one queue, in the order they come, so that the one
    // that comes second is still there to be read (a race of the two receivers would
    // drop it when both come at once).
    const auto ex = co_await asio::this_coro::executor;
    auto ends = std::make_shared<executors::AsyncQueue<RunEnd>>(ex);
    auto relay_exit = [ends, report = std::move(report)]() mutable -> asio::awaitable<void> {
        auto r = co_await report.receive();
        ends->push(RunEnd(std::in_place_index<0>, std::move(r)));
    };
    asio::co_spawn(ex, std::move(relay_exit), asio::detached);
    if (exit_signal) {
        auto relay_signal = [ends, finish = std::move(*exit_signal)]() mutable -> asio::awaitable<void> {
            auto r = co_await finish.receive();
            ends->push(RunEnd(std::in_place_index<1>, r));
        };
        asio::co_spawn(ex, std::move(relay_signal), asio::detached);
    }
    ExitOutcome outcome;
    bool program_ended = false;
    const std::optional<RunEnd> came = co_await ends->pop();
    const RunEnd first = came.value_or(RunEnd(std::in_place_index<0>, std::nullopt));
    if (first.index() == 0) {
        const auto& r = std::get<0>(first);
        if (r && std::holds_alternative<executors::ExitStatus>(*r)) outcome = outcome_of(std::get<executors::ExitStatus>(*r));
        else outcome = ExitOutcome{ExecutionProcessStatus::Failed, std::nullopt};
    } else {
        const auto& result = std::get<1>(first);
        if (result && *result == executors::ExecutorExitResult::ProgramEnded) {
            // The agent's program went before its turn's answer. Its wrapper usually
            // follows it at once with its exit: that exit is the run's, a failed one in
            // any case. A wrapper that lives on says nothing of how the program ended.
            program_ended = true;
            outcome = ExitOutcome{ExecutionProcessStatus::Failed, std::nullopt};
            const auto until = std::chrono::steady_clock::now() + timings_.signal_grace;
            // Only the child's report can come next: the executor's end came first.
            if (auto next = co_await ends->pop_until(until); next && next->index() == 0) {
                const auto& r = std::get<0>(*next);
                if (r && std::holds_alternative<executors::ExitStatus>(*r)) {
                    outcome = outcome_of(std::get<executors::ExitStatus>(*r));
                    outcome.status = ExecutionProcessStatus::Failed;
                }
            }
        } else if (result && *result == executors::ExecutorExitResult::Failure) {
            outcome = ExitOutcome{ExecutionProcessStatus::Failed, 1};
        } else {
            outcome = ExitOutcome{ExecutionProcessStatus::Completed, 0};
        }
    }

    // The agent's end is the run's end: what it started goes too, also the tools it
    // left running when it died or finished its turn. After a stop this finds nothing.
    co_await end_run_processes(id);

    // Nothing is left to act on an answer to the run's questions. Told before the output
    // drains: an agent's executor that waits for an answer holds its output open.
    logs_.run_ended(id);

    // The last output may still sit in the pipes; the summary and the stored log need it.
    if (auto process_log = co_await logs_.process_logs().get(id)) {
        if (!co_await (*process_log)->wait_output_closed(timings_.output_drain)) {
            log()->warn("Output of execution {} still open {} ms after its exit; going on", id,
                        timings_.output_drain.count());
        }
    }

    // A wrapper that exited with its agent's program may be seen before the executor
    // tells that the program went mid-turn; by now the output is drained, and the
    // executor has said so if it was.
    if (!program_ended && first.index() == 0) {
        if (const auto late = ends->try_pop(); late && late->index() == 1 && std::get<1>(*late) &&
                                               *std::get<1>(*late) == executors::ExecutorExitResult::ProgramEnded) {
            program_ended = true;
            outcome.status = ExecutionProcessStatus::Failed;
        }
    }

    // Record the final status, unless a stop owns it.
    const auto claim = stop_claim(id);
    bool record = !claim.has_value();
    if (record) {
        // An unreadable row counts as not killed: it is still recorded.
        const bool killed = co_await ExecutionProcess::was_killed(pool(), id);
        record = !killed;
    }
    if (record && program_ended) logs_.push_error(id, std::string(kProgramEndedText));
    // The row has room for -1 alone: the log says which signal it was.
    if (record && outcome.signal) logs_.push_error(id, signal_death_text(*outcome.signal));

    if (record) {
        // Whoever reads the run as ended reads its whole log: it is stored first.
        co_await logs_.flush_stored(id);
        // A long log append can hold the write lock past the busy timeout, and a full
        // disk takes no write until room is made; a lost final status would show the run
        // as running until the next start marks it failed, so both are waited out.
        auto waiting = [id](const db::WriteFailure& failure, std::chrono::milliseconds pause) {
            log()->warn("Completion of execution process {} waits for {}: {}; trying again in {} ms", id,
                        failure.full ? "room on the disk" : "a busy database", failure.text, pause.count());
        };
        if (const auto failure = co_await write_completion(id, outcome.status, outcome.exit_code, waiting)) {
            log()->error("Failed to update execution process completion: {}", failure->text);
        }
    }

    // What follows the run: the session summary, the commit, the next action or the queued
    // follow-up, the next plan step, the notice and the usage event.
    std::optional<ExecutionContext> context;
    try {
        context = co_await ExecutionProcess::load_context(pool(), id);
    } catch (const std::exception& e) {
        log()->error("Failed to load the context of execution process {}: {}", id, e.what());
        context.reset();
    }
    if (context) {
        co_await update_executor_session_summary(id);

        bool changes = false;
        bool step_started = false;
        const auto reason = context->execution_process.run_reason;
        // A stopped run has nothing follow it here: its stopper decides what comes next
        // (the plan-mode exit starts the continuation itself).
        if (!claim && context->execution_process.status == ExecutionProcessStatus::Completed && outcome.exit_code &&
            *outcome.exit_code == 0) {
            std::optional<std::string> commit_error;
            try {
                const auto committed = co_await try_commit_changes(*context);
                changes = committed != CommitOutcome::NoChanges;
            } catch (const std::exception& e) {
                commit_error = e.what();
            }
            if (commit_error) {
                log()->error("Failed to commit changes after execution: {}", *commit_error);
                logs_.push_error(id, "Failed to commit changes after execution: " + *commit_error);
            }

            if (reason == ExecutionProcessRunReason::CodingAgent && !changes) {
                log()->info("Skipping cleanup script for task chat {} - no changes made by coding agent",
                            context->chat.id);
                co_await hooks_.notifications->notify_execution_halted(*context);
                co_await report_queued_draft(*context);
            } else if (sequel_) {
                RunSequel next{RunSequel::Kind::NextAction, *context};
                const auto next_error = co_await sequel_(std::move(next));
                if (next_error) log()->error("Failed to start next action after completion: {}", *next_error);
            }

            if (context->task.auto_start_next_step && context->chat.container_ref) {
                step_started = co_await try_start_next_plan_step(*context);
            }
        }

        auto action = deployment::parse_stored_action(context->execution_process.executor_action);
        const bool has_next = action && action->next_action;
        if (!has_next && reason != ExecutionProcessRunReason::DevServer && !step_started && changes) {
            co_await hooks_.notifications->notify_execution_halted(*context);
        }

        if (!claim || claim->status == ExecutionProcessStatus::Killed) co_await report_queued_draft(*context);

        if (reason == ExecutionProcessRunReason::CodingAgent) {
            utils::json::Json props = utils::json::Json::object();
            props["task_id"] = context->task.id.to_string();
            props["project_id"] = context->task.project_id.to_string();
            props["chat_id"] = context->chat.id.to_string();
            props["execution_success"] = context->execution_process.status == ExecutionProcessStatus::Completed;
            props["exit_code"] = context->execution_process.exit_code
                                     ? utils::json::Json(*context->execution_process.exit_code)
                                     : utils::json::Json(nullptr);
            hooks_.analytics->track("chat_finished", std::move(props));
        }
    }

    // Record where the worktree stands, end the log, release the child.
    co_await record_after_head_commit(id);
    co_await logs_.finish(id, true, true);
    co_await children_->remove(id);
    co_await interrupts_->remove(id);
    forget_run(id);
    clear_stop_claim(id);
    // A long run's store, log and conversation were freed just now: the heap gives the
    // memory back to the system once the server is quiet, not when its top happens to be free.
    utils::memory::trim_when_quiet();
}

asio::awaitable<void> RunningExecutions::end_run_processes(Uuid id) {
    std::optional<std::string> error;
    try {
        if (auto handle = co_await children_->get(id)) {
            auto guard = co_await (*handle)->lock.write();
            auto killing = kill_process_group((*handle)->child, timings_.signal_grace, id.to_string(),
                                              (*handle)->worktree);
            co_await std::move(killing);
        } else {
            auto ending = executors::end_marked_groups(id.to_string(),
                                                       executors::ProcessGroupChild::stop_steps(timings_.signal_grace));
            (void)co_await std::move(ending);
        }
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) log()->error("Failed to end the processes of execution {}: {}", id, *error);
}

asio::awaitable<std::optional<db::WriteFailure>> RunningExecutions::write_completion(
    Uuid id, ExecutionProcessStatus status, std::optional<std::int64_t> exit_code, CompletionWait waiting) {
    auto write = [&]() -> asio::awaitable<void> {
        co_await deployment::execution_process_service::update_completion(pool(), *hooks_.task_status, id, status,
                                                                          exit_code);
    };
    co_return co_await db::retry_write(write, waiting);
}

asio::awaitable<void> RunningExecutions::update_executor_session_summary(Uuid id) {
    std::optional<std::string> error;
    try {
        auto session = co_await db::models::ExecutorSession::find_by_execution_process_id(pool(), id);
        if (!session || session->summary) co_return;
        auto message = logs_.last_assistant_message(id);
        if (!message) {
            log()->debug("No assistant message found for execution {}", id);
            co_return;
        }
        co_await db::models::ExecutorSession::update_summary(pool(), id, std::move(*message));
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) log()->warn("Failed to update executor session summary: {}", *error);
}

asio::awaitable<bool> RunningExecutions::try_start_next_plan_step(const ExecutionContext& context) {
    std::vector<deployment::PlanStep> steps;
    try {
        std::filesystem::path worktree(*context.chat.container_ref);
        auto reading = hooks_.workflow_tasks->plan_with_status(context.task.id, std::move(worktree));
        auto live = co_await std::move(reading);
        if (!live) co_return false;
        steps = std::move(*live);
    } catch (const std::exception& e) {
        log()->warn("Failed to read the plan of task {}: {}", context.task.id, e.what());
        co_return false;
    }
    auto next = std::find_if(steps.begin(), steps.end(),
                             [](const deployment::PlanStep& s) { return s.status != PlanStepStatus::Completed; });
    if (next == steps.end() || next->status != PlanStepStatus::Todo || next->chat_id) co_return false;
    std::optional<std::string> error;
    try {
        co_await hooks_.workflow_tasks->start_step(context.task, *next, context);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) {
        log()->error("Failed to auto-start next step '{}' for task {}: {}", next->name, context.task.id, *error);
        co_return false;
    }
    log()->info("Auto-started next step '{}' for task {}", next->name, context.task.id);
    co_return true;
}

asio::awaitable<void> RunningExecutions::record_after_head_commit(Uuid id) {
    std::optional<ExecutionContext> context;
    std::optional<std::string> oid;
    try {
        context = co_await ExecutionProcess::load_context(pool(), id);
        const std::filesystem::path folder = worktrees_.chat_to_current_dir(context->chat);
        const auto& git_service = worktrees_.git();
        oid = co_await utils::spawn_blocking([&] { return git_service.get_head_info(folder).oid; });
    } catch (const std::exception& e) {
        // No worktree or no HEAD: nothing to record.
        log()->debug("No commit to record after execution process {}: {}", id, e.what());
        co_return;
    }
    std::optional<std::string> error;
    try {
        co_await ExecutionProcess::update_after_head_commit(pool(), id, *oid);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) log()->warn("Failed to update after_head_commit for {}: {}", id, *error);
}

}  // namespace orvanta::local_deployment
