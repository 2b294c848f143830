-- Rebuilding a parent table with foreign keys on would cascade the DROP into
-- execution_processes and task_attempt_activities, so the rebuild runs in a
-- transaction of its own with enforcement off.
COMMIT TRANSACTION;
PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;

CREATE TABLE task_attempts_new (
    id            BLOB PRIMARY KEY,
    task_id       BLOB NOT NULL,
    worktree_path TEXT NOT NULL,
    merge_commit  TEXT,
    executor      TEXT,
    created_at    TEXT NOT NULL DEFAULT (datetime('now', 'subsec')),
    updated_at    TEXT NOT NULL DEFAULT (datetime('now', 'subsec')),
    FOREIGN KEY (task_id) REFERENCES tasks(id) ON DELETE CASCADE
);

INSERT INTO task_attempts_new (id, task_id, worktree_path, merge_commit, executor, created_at, updated_at)
SELECT id, task_id, worktree_path, merge_commit, executor, created_at, updated_at
FROM task_attempts;

DROP TABLE task_attempts;
ALTER TABLE task_attempts_new RENAME TO task_attempts;

CREATE INDEX idx_task_attempts_task_id ON task_attempts(task_id);

COMMIT;
PRAGMA foreign_keys=ON;
BEGIN TRANSACTION;
