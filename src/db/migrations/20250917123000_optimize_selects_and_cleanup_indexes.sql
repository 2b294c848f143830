CREATE INDEX IF NOT EXISTS idx_task_attempts_task_id_created_at
    ON task_attempts(task_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_task_attempts_created_at
    ON task_attempts(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_execution_processes_task_attempt_created_at
    ON execution_processes(task_attempt_id, created_at ASC);
CREATE INDEX IF NOT EXISTS idx_tasks_project_created_at
    ON tasks(project_id, created_at DESC);

-- Covered by the composite index above.
DROP INDEX IF EXISTS idx_execution_processes_task_attempt_id;
