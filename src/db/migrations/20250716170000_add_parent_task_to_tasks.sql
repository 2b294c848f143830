ALTER TABLE tasks ADD COLUMN parent_task_attempt BLOB REFERENCES task_attempts(id);

CREATE INDEX idx_tasks_parent_task_attempt ON tasks(parent_task_attempt);
