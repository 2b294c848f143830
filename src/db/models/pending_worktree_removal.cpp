/*
 * Keeps a list in the database of worktrees that outlive their deleted task. delete_task_keeping
 * fills it in the same transaction that drops the task, and find_all reads it back for whoever
 * does the removal. An entry stays listed until done strikes it off by its own id, not the task's.
 */
#include "db/models/pending_worktree_removal.hpp"

#include <utility>

namespace orvanta::db::models {

PendingWorktreeRemoval PendingWorktreeRemoval::from_row(const sqlite::Row& row) {
    PendingWorktreeRemoval r;
    r.id = row.get<Uuid>(0);
    r.task_id = row.get<Uuid>(1);
    r.chat_id = row.get<Uuid>(2);
    r.worktree_path = row.get<std::string>(3);
    r.git_repo_path = row.get<std::optional<std::string>>(4);
    return r;
}

boost::asio::awaitable<std::uint64_t> PendingWorktreeRemoval::delete_task_keeping(
    DbPool& pool, Uuid task_id, std::vector<PendingWorktreeRemoval> removals) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        // Immediate takes SQLite's write lock at the start, so no other writer gets between the
        // delete and the inserts.
        sqlite::Transaction tx(c, sqlite::Transaction::Mode::Immediate);
        const auto deleted = static_cast<std::uint64_t>(c.execute("DELETE FROM tasks WHERE id = ?", task_id));
        if (deleted == 0) return deleted;  // rolled back: nothing of it is recorded
        for (const auto& r : removals) {
            // The `task_id` argument is stored rather than r.task_id, so the entries carry the id
            // of the task deleted here.
            c.execute(
                "INSERT INTO pending_worktree_removals (id, task_id, chat_id, worktree_path, git_repo_path) "
                "VALUES (?1, ?2, ?3, ?4, ?5)",
                r.id, task_id, r.chat_id, r.worktree_path, r.git_repo_path);
        }
        tx.commit();
        return deleted;
    });
}

boost::asio::awaitable<std::vector<PendingWorktreeRemoval>> PendingWorktreeRemoval::find_all(DbPool& pool) {
    co_return co_await pool.run([](sqlite::Connection& c) {
        // rowid settles the order of entries with an equal created_at.
        return c.query_all<PendingWorktreeRemoval>(
            "SELECT id, task_id, chat_id, worktree_path, git_repo_path FROM pending_worktree_removals "
            "ORDER BY created_at, rowid");
    });
}

boost::asio::awaitable<void> PendingWorktreeRemoval::done(DbPool& pool, Uuid id) {
    co_await pool.run([&](sqlite::Connection& c) {
        c.execute("DELETE FROM pending_worktree_removals WHERE id = ?", id);
    });
}

}  // namespace orvanta::db::models
