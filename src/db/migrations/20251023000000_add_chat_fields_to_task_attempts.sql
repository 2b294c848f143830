ALTER TABLE task_attempts ADD COLUMN initial_prompt TEXT;
ALTER TABLE task_attempts ADD COLUMN hidden_prompt TEXT;
