-- A CHECK cannot be altered in place: add a column with the wider CHECK, copy,
-- and swap it in under the old name.
ALTER TABLE execution_processes ADD COLUMN run_reason_new TEXT NOT NULL DEFAULT 'setupscript'
    CHECK (run_reason_new IN ('setupscript', 'cleanupscript', 'codingagent', 'devserver', 'terminal'));

UPDATE execution_processes SET run_reason_new = run_reason;

DROP INDEX IF EXISTS idx_execution_processes_type;
DROP INDEX IF EXISTS idx_execution_processes_chat_status_reason;

ALTER TABLE execution_processes DROP COLUMN run_reason;
ALTER TABLE execution_processes RENAME COLUMN run_reason_new TO run_reason;

CREATE INDEX idx_execution_processes_type ON execution_processes(run_reason);
CREATE INDEX idx_execution_processes_chat_status_reason
    ON execution_processes(chat_id, status, run_reason);
