#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"
#include "services/config/config.hpp"
#include "services/task/task_service.hpp"
#include "utils/async_mutex.hpp"
#include "utils/uuid.hpp"
#include "utils/workflow_parser.hpp"

namespace orvanta::services::task {

/// Whether tool approvals of execution processes wait for the user. The
/// approval registry implements it.
class PendingApprovals {
public:
    virtual ~PendingApprovals() = default;
    /// True when an approval requested by one of the processes is still pending;
    /// false for an empty list.
    virtual boost::asio::awaitable<bool> has_pending_for_processes(std::vector<utils::Uuid> process_ids) = 0;
};

/// A task's `plan.md`: where it lies, reading and writing it, and its steps with
/// the live state of the chats that run them. Stateless.
class PlanManager {
public:
    using PlanLock = utils::KeyedAsyncMutex<utils::Uuid>::Guard;

    /// The task's plan lock: every read-modify-write of its `plan.md` by this
    /// server holds it from the read to the write, so that two writers never
    /// lose each other's change.
    static boost::asio::awaitable<PlanLock> lock_plan(utils::Uuid task_id);

    /// The context folder followed by "/plan.md", relative to the worktree.
    static std::string get_plan_path(const TaskPathInfo& info);

    /// The plan text from the worktree; nothing when the file does not exist.
    /// Throws the path lookup's error, WorktreeFileError for a path outside the
    /// worktree, or the read error.
    static boost::asio::awaitable<std::optional<std::string>> read_plan(db::DbPool& pool, const config::Config& config,
                                                                        std::filesystem::path worktree,
                                                                        utils::Uuid task_id);

    /// Replaces the plan file (missing folders created). Throws the path lookup's
    /// or the write's error.
    static boost::asio::awaitable<void> write_plan(db::DbPool& pool, const config::Config& config,
                                                   std::filesystem::path worktree, std::string text,
                                                   utils::Uuid task_id);

    /// The plan with the status of each chat-linked step taken from its chat's
    /// processes and pending approvals; nothing when there is no plan file. Writes
    /// nothing. At most two statements however many steps are linked.
    static boost::asio::awaitable<std::optional<utils::workflow::Plan>> get_plan_with_status(
        db::DbPool& pool, const config::Config& config, PendingApprovals& approvals, utils::Uuid task_id,
        std::filesystem::path worktree);
};

}  // namespace orvanta::services::task
