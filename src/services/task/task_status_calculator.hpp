#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "db/database_service.hpp"
#include "db/models/task.hpp"
#include "services/config/config.hpp"
#include "services/task/plan_manager.hpp"
#include "utils/uuid.hpp"

namespace orvanta::services::task {

/// The status and required-action count a recalculation arrived at.
struct TaskStatusOutcome {
    db::models::TaskStatus status = db::models::TaskStatus::Todo;
    std::int32_t actions_required_count = 0;
    /// False when both equalled the stored values and nothing was written.
    bool written = false;
};

/// Recomputes a task's status and `actions_required_count` from its running
/// processes and its plan, and writes the row only when either changed. Holds
/// no state.
class TaskStatusCalculator {
public:
    /// Starts recalculate() on `executor` and returns at once; a failure is logged
    /// as "Failed to recalculate task status {reason}: {error}" and never reaches
    /// the caller. `config` is the caller's snapshot, used for the plan's location.
    /// Recalculations of one task never overlap: one asked for while another runs
    /// follows it (several such collapse into the latest), so the last one always
    /// reads the state left by every earlier trigger.
    static void spawn_recalculation(boost::asio::any_io_executor executor, db::DatabaseService db,
                                    config::Config config, std::shared_ptr<PendingApprovals> approvals,
                                    utils::Uuid task_id, std::string reason);
    /// True while a recalculation of the task on `pool`'s database started by
    /// spawn_recalculation runs or waits to follow the running one.
    static bool is_recalculating(const db::DbPool& pool, utils::Uuid task_id);

    /// spawn_recalculation() on the caller's coroutine: returns once it ran, or at
    /// once when a recalculation of the task runs already (that one takes this
    /// trigger over, as above). Never fails.
    static boost::asio::awaitable<void> recalculate_in_turn(db::DatabaseService db, config::Config config,
                                                            std::shared_ptr<PendingApprovals> approvals,
                                                            utils::Uuid task_id, std::string reason);

    /// One recalculation. A task that is "done" or "cancelled" keeps its status
    /// (only its count follows the plan) until the user moves it. Throws
    /// TaskServiceError("Task not found"), database errors and the plan's errors.
    static boost::asio::awaitable<TaskStatusOutcome> recalculate(db::DbPool& pool, const config::Config& config,
                                                                 PendingApprovals& approvals, utils::Uuid task_id);
};

}  // namespace orvanta::services::task
