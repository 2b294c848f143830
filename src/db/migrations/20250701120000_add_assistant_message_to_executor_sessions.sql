ALTER TABLE executor_sessions ADD COLUMN summary TEXT;
