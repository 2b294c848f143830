ALTER TABLE task_attempts ADD COLUMN branch_new TEXT;

UPDATE task_attempts SET branch_new = branch;

ALTER TABLE task_attempts DROP COLUMN branch;
ALTER TABLE task_attempts RENAME COLUMN branch_new TO branch;
