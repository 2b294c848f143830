ALTER TABLE task_attempts ADD COLUMN setup_completed_at DATETIME;
