ALTER TABLE task_attempts ADD COLUMN container_ref TEXT;

UPDATE task_attempts SET container_ref = worktree_path;

ALTER TABLE task_attempts DROP COLUMN worktree_path;
