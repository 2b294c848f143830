-- chats, task_images and their children hang off tasks: rebuild with foreign
-- keys off so that dropping the old table deletes none of them.
COMMIT TRANSACTION;
PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;

CREATE TABLE tasks_new (
    id                          BLOB PRIMARY KEY,
    project_id                  BLOB NOT NULL,
    title                       TEXT NOT NULL,
    description                 TEXT,
    status                      TEXT NOT NULL DEFAULT 'todo'
                                CHECK (status IN ('todo','inprogress','inreview','done','cancelled')),
    actions_required_count      INTEGER NOT NULL DEFAULT 0,
    parent_chat_id              BLOB,
    auto_start_next_step        BOOLEAN NOT NULL DEFAULT FALSE,
    default_executor_profile_id TEXT,
    archived_at                 TEXT,
    created_at                  TEXT NOT NULL DEFAULT (datetime('now', 'subsec')),
    updated_at                  TEXT NOT NULL DEFAULT (datetime('now', 'subsec')),
    FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE,
    FOREIGN KEY (parent_chat_id) REFERENCES chats(id) ON DELETE SET NULL
);

INSERT INTO tasks_new (id, project_id, title, description, status, actions_required_count,
                       parent_chat_id, auto_start_next_step, default_executor_profile_id,
                       archived_at, created_at, updated_at)
SELECT id, project_id, title, description, status, actions_required_count,
       parent_chat_id, auto_start_next_step, default_executor_profile_id,
       archived_at, created_at, updated_at
FROM tasks;

DROP TABLE tasks;
ALTER TABLE tasks_new RENAME TO tasks;

CREATE INDEX idx_tasks_project_id ON tasks(project_id);
CREATE INDEX idx_tasks_parent_chat_id ON tasks(parent_chat_id);
CREATE INDEX idx_tasks_status ON tasks(status);
CREATE INDEX idx_tasks_actions_required_count ON tasks(actions_required_count);
CREATE INDEX idx_tasks_archived ON tasks(project_id, archived_at DESC);

COMMIT;
PRAGMA foreign_keys=ON;
BEGIN TRANSACTION;
