ALTER TABLE execution_processes ADD COLUMN before_head_commit TEXT;

-- An earlier process started where the one before it in the same attempt ended.
UPDATE execution_processes
SET before_head_commit = (
    SELECT prev.after_head_commit
    FROM execution_processes prev
    WHERE prev.task_attempt_id = execution_processes.task_attempt_id
      AND prev.created_at = (
          SELECT max(e2.created_at)
          FROM execution_processes e2
          WHERE e2.task_attempt_id = execution_processes.task_attempt_id
            AND e2.created_at < execution_processes.created_at
      )
    LIMIT 1
)
WHERE before_head_commit IS NULL
  AND after_head_commit IS NOT NULL;
