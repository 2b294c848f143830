DROP INDEX IF EXISTS idx_task_attempt_activities_execution_process_id;
DROP INDEX IF EXISTS idx_task_attempt_activities_created_at;
DROP TABLE IF EXISTS task_attempt_activities;
