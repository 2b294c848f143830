ALTER TABLE execution_processes ADD COLUMN after_head_commit TEXT;
