DROP TABLE task_attempt_activities;

CREATE TABLE task_attempt_activities (
    id                   TEXT PRIMARY KEY,
    execution_process_id TEXT NOT NULL,
    status               TEXT NOT NULL,
    note                 TEXT,
    created_at           DATETIME NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (execution_process_id) REFERENCES execution_processes(id) ON DELETE CASCADE
);

CREATE INDEX idx_task_attempt_activities_execution_process_id ON task_attempt_activities(execution_process_id);
CREATE INDEX idx_task_attempt_activities_created_at ON task_attempt_activities(created_at);
