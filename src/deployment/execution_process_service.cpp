/*
 * Pairs each write to a process row with a recalculation of its task's status. The write is
 * awaited first, so a failed one throws before any recalculation is requested.
 */
#include "deployment/execution_process_service.hpp"

namespace orvanta::deployment::execution_process_service {

using db::models::ExecutionProcess;

boost::asio::awaitable<ExecutionProcess> create_execution_process(db::DbPool& pool,
                                                                  TaskStatusRecalculator& task_status,
                                                                  db::models::CreateExecutionProcess data, Uuid id,
                                                                  std::optional<std::string> before_head_commit,
                                                                  Uuid task_id) {
    auto process = co_await ExecutionProcess::create(pool, std::move(data), id, std::move(before_head_commit));
    // Requested once the row exists, so the recalculation can count the new process.
    task_status.spawn_recalculation(task_id, "on execution start");
    co_return process;
}

boost::asio::awaitable<void> update_completion(db::DbPool& pool, TaskStatusRecalculator& task_status, Uuid id,
                                               db::models::ExecutionProcessStatus status,
                                               std::optional<std::int64_t> exit_code) {
    co_await ExecutionProcess::update_completion(pool, id, status, exit_code);
    // A failure here still reaches the caller as an exception, although the process's end has been
    // recorded by then.
    auto task_id = co_await ExecutionProcess::find_task_id(pool, id);
    // Without a task there is no status to recalculate, and the call ends normally.
    if (task_id) task_status.spawn_recalculation(*task_id, "on execution completion");
}

}  // namespace orvanta::deployment::execution_process_service
