-- The process group of a running execution and an identity of its leader that a
-- reused process id cannot share, so that a server started after a crash can end
-- what the crashed one left running.
ALTER TABLE execution_processes ADD COLUMN process_group_id INTEGER;
ALTER TABLE execution_processes ADD COLUMN process_group_leader TEXT;
