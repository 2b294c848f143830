ALTER TABLE tasks ADD COLUMN archived_at TEXT;

CREATE INDEX idx_tasks_archived ON tasks(project_id, archived_at DESC);
