ALTER TABLE execution_processes RENAME COLUMN process_type TO run_reason;
