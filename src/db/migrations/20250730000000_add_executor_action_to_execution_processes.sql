-- Processes stored before this point carry no action that could be run again.
DELETE FROM execution_processes;

ALTER TABLE execution_processes ADD COLUMN executor_action TEXT NOT NULL DEFAULT '';
