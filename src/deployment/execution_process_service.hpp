#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/models/execution_process.hpp"
#include "db/pool.hpp"
#include "deployment/hooks.hpp"

namespace orvanta::deployment::execution_process_service {

/// Inserts a "running" process row, reads it back and has the task's status
/// recalculated ("on execution start"). Throws the database error.
boost::asio::awaitable<db::models::ExecutionProcess> create_execution_process(
    db::DbPool& pool, TaskStatusRecalculator& task_status, db::models::CreateExecutionProcess data, Uuid id,
    std::optional<std::string> before_head_commit, Uuid task_id);

/// Records how a process ended: status, exit code and completion time (none for
/// "running"), then has its task's status recalculated ("on execution completion").
/// The row is written before the task is looked up; a process without a task row
/// is no error. Throws the database error.
boost::asio::awaitable<void> update_completion(db::DbPool& pool, TaskStatusRecalculator& task_status, Uuid id,
                                               db::models::ExecutionProcessStatus status,
                                               std::optional<std::int64_t> exit_code);

}  // namespace orvanta::deployment::execution_process_service
