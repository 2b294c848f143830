#pragma once

// The task routes under /api/tasks: creation (alone or with the first chat's
// start), start, reads, update and the lists, the two live task lists, deletion,
// archiving, context files, the editor, the plan and the worktree's files.

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "db/models/task.hpp"
#include "server/http/router.hpp"
#include "server/routes/route_support.hpp"

namespace orvanta::server::routes {

/// Every route under /api/tasks, each "/{task_id}" route behind its loader.
void mount_task_routes(http::Router& router, RouteContextPtr context);

/// The plan routes ("/{task_id}/plan..."); part of mount_task_routes.
void mount_task_plan_routes(http::Router& router, RouteContextPtr context);
/// The worktree file routes ("/{task_id}/files..."); part of mount_task_routes.
void mount_task_file_routes(http::Router& router, RouteContextPtr context);

/// Deletes a task with what goes with it, for the task tools: stops every running
/// process of the task (each whole group), deletes its row under the task's turn
/// (refused as the deletion route refuses a turn begun meanwhile) and removes its
/// worktrees; the number of tasks deleted (0 when it was gone). Throws the deletion
/// route's errors.
boost::asio::awaitable<std::uint64_t> delete_task_and_its_work(const RouteContext& ctx, db::models::Task task);

/// Largest file the file routes read or write: 10 MiB.
inline constexpr std::size_t kMaxWorktreeFileSize = 10 * 1024 * 1024;

}  // namespace orvanta::server::routes
