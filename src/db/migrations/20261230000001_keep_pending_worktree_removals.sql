-- The worktrees of deleted tasks that are still to be removed. A deletion writes them
-- with the task's removal, its background removal takes each off once it is gone,
-- and a server stopped before then finishes them at its next start.
CREATE TABLE pending_worktree_removals (
    id            BLOB PRIMARY KEY,
    task_id       BLOB NOT NULL,
    chat_id       BLOB NOT NULL,
    worktree_path TEXT NOT NULL,
    git_repo_path TEXT,
    created_at    TEXT NOT NULL DEFAULT (datetime('now', 'subsec'))
);
