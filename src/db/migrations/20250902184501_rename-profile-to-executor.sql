ALTER TABLE task_attempts RENAME COLUMN profile TO executor;
