#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"

namespace orvanta::db::models {

using utils::Uuid;

/// A worktree of a deleted task that is still to be removed.
struct PendingWorktreeRemoval {
    Uuid id;
    Uuid task_id;
    Uuid chat_id;
    std::string worktree_path;
    std::optional<std::string> git_repo_path;

    static PendingWorktreeRemoval from_row(const sqlite::Row& row);

    /// Deletes the task and records its worktrees as still to be removed, in one
    /// transaction: a deletion that is answered is never without its list. The number
    /// of tasks deleted (0 when it was gone already, and then nothing is recorded).
    static boost::asio::awaitable<std::uint64_t> delete_task_keeping(DbPool& pool, Uuid task_id,
                                                                     std::vector<PendingWorktreeRemoval> removals);
    /// Every worktree still to be removed, oldest first.
    static boost::asio::awaitable<std::vector<PendingWorktreeRemoval>> find_all(DbPool& pool);
    /// Takes one off the list once its worktree is gone.
    static boost::asio::awaitable<void> done(DbPool& pool, Uuid id);
};

}  // namespace orvanta::db::models
