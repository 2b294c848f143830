ALTER TABLE execution_processes ADD COLUMN executor_type TEXT;
