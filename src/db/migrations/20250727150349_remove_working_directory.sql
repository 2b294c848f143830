ALTER TABLE execution_processes DROP COLUMN working_directory;
