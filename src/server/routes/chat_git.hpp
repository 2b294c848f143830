#pragma once

// The git and file actions on a chat's worktree under /api/chats/{id}: branch
// status, push, discard, conflict abort, pull request, merge, commit, rollback,
// rebase, the commit and file views, the two diff streams, the editor and file
// deletion. Every route runs behind the chat loader.

#include "server/http/router.hpp"
#include "server/routes/route_support.hpp"

namespace orvanta::server::routes {

void mount_chat_git_routes(http::Router& router, LocalDeploymentPtr deployment);

/// The first line of a squash merge's message and, when the task has a description
/// that is not blank, a blank line and the description as stored.
std::string merge_commit_message(const db::models::Task& task);

}  // namespace orvanta::server::routes
