#include "db/write_retry.hpp"
#include "deployment/container_error.hpp"
#include "deployment/execution_process_service.hpp"
#include "local_deployment/command.hpp"
#include "local_deployment/running_executions.hpp"
#include "utils/log.hpp"
#include "utils/memory.hpp"

#include <algorithm>
#include <memory>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvanta::local_deployment {

namespace asio = boost::asio;
using db::models::ExecutionProcess;
using deployment::ContainerError;

namespace {
auto log() { return utils::logger("local_deployment::stop"); }
// Between two tries of a stop that failed as the server stops.
constexpr auto kShutdownRetryPause = std::chrono::milliseconds(200);
}  // namespace

asio::awaitable<void> RunningExecutions::stop(ExecutionProcess process, deployment::StopOutcome outcome) {
    const Uuid id = process.id;
    // A terminal's shell is the terminal service's child, not one of ours.
    if (process.run_reason == db::models::ExecutionProcessRunReason::Terminal && terminals_ &&
        terminals_->has_session(id)) {
        co_await terminals_->terminate_pty(id);
        co_return;
    }
    auto handle = co_await children_->get(id);
    // The run is listed from the moment its row is written, before its child is
    // spawned: a stop pressed meanwhile waits for the start to register the child (or
    // to fail), instead of missing a child that then runs on.
    if (!handle && starting(id)) {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        while (!handle && starting(id)) {
            pause.expires_after(std::chrono::milliseconds(20));
            boost::system::error_code ec;
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            handle = co_await children_->get(id);
        }
        if (!handle) handle = co_await children_->get(id);
    }
    if (!handle) throw ContainerError::other("Child process not found for execution");

    // Claim the final status while the watcher cannot reap the child. A child that has
    // already ended by itself keeps the status its exit monitor records.
    {
        auto guard = co_await (*handle)->lock.write();
        if ((*handle)->child.exit_status()) {
            log()->debug("Execution process {} had already exited when it was stopped", id);
            co_return;
        }
        set_stop_claim(id, outcome);
    }

    if (auto sender = co_await interrupts_->remove(id)) {
        (void)(*sender)->send(executors::InterruptRequest{});
        auto guard = co_await (*handle)->lock.write();
        auto status = co_await (*handle)->child.wait_for(timings_.interrupt_wait);
        if (status) log()->debug("Process {} exited gracefully after interrupt", id);
        else log()->debug("Graceful shutdown timed out for process {}, force killing", id);
    }

    std::optional<ContainerError> kill_error;
    {
        auto guard = co_await (*handle)->lock.write();
        try {
            auto killing = kill_process_group((*handle)->child, timings_.signal_grace, id.to_string(),
                                              (*handle)->worktree);
            co_await std::move(killing);
        } catch (const ContainerError& e) {
            kill_error = e;
        } catch (const std::exception& e) {
            kill_error = ContainerError::io(e.what());
        }
    }
    if (kill_error) {
        // The group may still run: nothing is recorded, and its exit monitor stays in charge.
        clear_stop_claim(id);
        log()->error("Failed to stop execution process {}: {}", id, kill_error->what());
        throw *kill_error;
    }

    // Whoever reads the run as killed reads its whole log, as after an exit: what the
    // group wrote before it went is stored first, the waits bounded as there. A
    // descendant that escaped the group may hold the output open. The log is held
    // here: the exit monitor may close it meanwhile, and its last write is still waited for.
    bool output_waited = false;
    if (auto process_log = co_await logs_.process_logs().get(id)) {
        output_waited = true;
        const auto drain = std::min(timings_.output_drain, std::chrono::milliseconds(2000));
        if (!co_await (*process_log)->wait_output_closed(drain)) {
            log()->debug("Output of stopped execution {} still open; recording the stop anyway", id);
        }
        if (!co_await (*process_log)->flush(ExecutionLogs::kStoredLogWait)) {
            log()->warn("The log of execution {} is not all stored yet; its stop is recorded first, and the rest "
                        "of the log follows once the database takes it",
                        id);
        }
    }

    // The group is gone: only now is the stop's status true.
    const auto record_error = co_await record_stop(id, outcome);

    co_await children_->remove(id);
    forget_run(id);
    co_await logs_.finish(id, false, output_waited);
    log()->debug("Execution process {} stopped successfully", id);
    // What the run's store and log held goes back to the system once the server is quiet.
    utils::memory::trim_when_quiet();
    co_await record_after_head_commit(id);

    if (record_error) {
        // The agent has ended, which is what the stop was asked for; the record follows
        // once the database takes writes again (a full disk).
        log()->error("Execution process {} was stopped, but its status could not be recorded: {}; trying again in "
                     "the background",
                     id, *record_error);
        auto retry = [hold = hold_(), self = this, id, outcome]() -> asio::awaitable<void> {
            co_await self->record_stop_later(id, outcome);
        };
        asio::co_spawn(executor_, std::move(retry), asio::detached);
    }
}

asio::awaitable<void> RunningExecutions::stop_all(std::string notice, std::chrono::milliseconds retry_limit) {
    stopping_.store(true);
    const auto retry_until = std::chrono::steady_clock::now() + retry_limit;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::set<Uuid> handled;
    // A start that was past its check when the stop began registers its child later:
    // it is looked for again until no child is left.
    for (;;) {
        std::vector<Uuid> ids;
        {
            auto guard = co_await children_->lock().read();
            for (const auto& entry : children_->entries())
                if (!handled.count(entry.first)) ids.push_back(entry.first);
        }
        if (ids.empty() && co_await children_->size() == 0) break;
        if (!ids.empty()) {
            // Every run is stopped at once: the server's stop takes one stop's time.
            auto [done_tx, done_rx] = executors::one_shot<bool>(executor_);
            auto done = std::make_shared<executors::OneShotSender<bool>>(std::move(done_tx));
            auto left = std::make_shared<std::atomic<std::size_t>>(ids.size());
            for (const auto& id : ids) {
                handled.insert(id);
                auto one = [hold = hold_(), self = this, id, notice, done, left,
                            retry_until]() -> asio::awaitable<void> {
                    co_await self->stop_for_shutdown(id, notice, retry_until);
                    if (left->fetch_sub(1) == 1) done->send(true);
                };
                asio::co_spawn(executor_, std::move(one), asio::detached);
            }
            (void)co_await done_rx.receive();
        }
        // What is left are runs whose exit monitors are finishing them.
        pause.expires_after(std::chrono::milliseconds(20));
        boost::system::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // What a crash before this start left may still be being ended: the server stays
    // until it is gone, or the next start would find its rows closed and let it run.
    co_await interrupted_groups_ended();
}

void RunningExecutions::kill_all_now(std::chrono::milliseconds limit) {
    stopping_.store(true);
    std::vector<executors::InterruptedExecution> all;
    {
        std::lock_guard lock(runs_mu_);
        for (const auto& [id, run] : runs_) all.push_back(run);
        all.insert(all.end(), interrupted_.begin(), interrupted_.end());
    }
    const auto killed = executors::kill_groups_now(all, limit);
    log()->warn("Killed {} process group(s) of {} run(s) without waiting", killed.size(), all.size());
}

asio::awaitable<void> RunningExecutions::stop_for_shutdown(Uuid id, std::string notice,
                                                         std::chrono::steady_clock::time_point retry_until) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    bool noticed = false;
    for (;;) {
        std::optional<ExecutionProcess> process;
        std::optional<std::string> error;
        try {
            process = co_await ExecutionProcess::find_by_id(pool(), id);
            if (process && process->status == db::models::ExecutionProcessStatus::Running) {
                if (!noticed) logs_.push_notice(id, notice);
                noticed = true;
                const deployment::StopOutcome outcome;
                co_await stop(*process, outcome);
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (!error) co_return;
        // A run that ended meanwhile is its exit monitor's; any other is tried again,
        // since the server is about to exit and would leave it running.
        if (!co_await children_->contains(id)) co_return;
        if (std::chrono::steady_clock::now() >= retry_until) {
            log()->error("Failed to stop execution process {} as the server stops: {}", id, *error);
            co_return;
        }
        log()->warn("Failed to stop execution process {} as the server stops: {}; trying again", id, *error);
        pause.expires_after(kShutdownRetryPause);
        boost::system::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

asio::awaitable<void> RunningExecutions::record_stop_later(Uuid id, deployment::StopOutcome outcome) {
    auto waiting = [id](const db::WriteFailure& failure, std::chrono::milliseconds pause) {
        log()->debug("The stop of execution process {} waits for {}: {}; trying again in {} ms", id,
                     failure.full ? "room on the disk" : "the database", failure.text, pause.count());
    };
    if (const auto failure = co_await write_completion(id, outcome.status, outcome.exit_code, waiting)) {
        log()->error("Gave up recording the stop of execution process {}: {}; the next start marks it failed", id,
                     failure->text);
        co_return;
    }
    log()->info("The stop of execution process {} is recorded", id);
}

asio::awaitable<std::optional<std::string>> RunningExecutions::record_stop(Uuid id, deployment::StopOutcome outcome) {
    try {
        co_await deployment::execution_process_service::update_completion(pool(), *hooks_.task_status, id,
                                                                          outcome.status, outcome.exit_code);
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
    co_return std::nullopt;
}

}  // namespace orvanta::local_deployment
