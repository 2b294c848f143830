-- A CHECK cannot be altered in place: add a column with the wider CHECK, copy,
-- and swap it in under the old name.
ALTER TABLE execution_processes ADD COLUMN process_type_new TEXT NOT NULL DEFAULT 'setupscript'
    CHECK (process_type_new IN ('setupscript', 'cleanupscript', 'codingagent', 'devserver'));

UPDATE execution_processes SET process_type_new = process_type;

DROP INDEX IF EXISTS idx_execution_processes_type;

ALTER TABLE execution_processes DROP COLUMN process_type;
ALTER TABLE execution_processes RENAME COLUMN process_type_new TO process_type;

CREATE INDEX idx_execution_processes_type ON execution_processes(process_type);
