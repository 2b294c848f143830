ALTER TABLE task_attempts ADD COLUMN worktree_deleted BOOLEAN NOT NULL DEFAULT FALSE;

CREATE INDEX idx_task_attempts_worktree_deleted ON task_attempts(worktree_deleted);
