ALTER TABLE task_attempts ADD COLUMN pr_url TEXT;
ALTER TABLE task_attempts ADD COLUMN pr_number INTEGER;
ALTER TABLE task_attempts ADD COLUMN pr_status TEXT;
ALTER TABLE task_attempts ADD COLUMN pr_merged_at DATETIME;
