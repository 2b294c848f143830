-- chats, task_images and their children hang off tasks: rebuild with foreign
-- keys off so that dropping the old table deletes none of them.
COMMIT TRANSACTION;
PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;

CREATE TABLE tasks_new (
    id             BLOB PRIMARY KEY,
    project_id     BLOB NOT NULL,
    title          TEXT NOT NULL,
    description    TEXT,
    status         TEXT NOT NULL DEFAULT 'todo'
                   CHECK (status IN ('todo','inprogress','actionrequired','inreview','done','cancelled')),
    parent_chat_id BLOB DEFAULT NULL,
    workflow_id    TEXT NOT NULL,
    created_at     TEXT NOT NULL DEFAULT (datetime('now', 'subsec')),
    updated_at     TEXT NOT NULL DEFAULT (datetime('now', 'subsec')),
    FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE,
    FOREIGN KEY (parent_chat_id) REFERENCES chats(id) ON DELETE SET NULL,
    FOREIGN KEY (workflow_id) REFERENCES workflows(id)
);

INSERT INTO tasks_new (id, project_id, title, description, status, parent_chat_id,
                       workflow_id, created_at, updated_at)
SELECT id, project_id, title, description, status, parent_chat_id,
       workflow_id, created_at, updated_at
FROM tasks;

DROP TABLE tasks;
ALTER TABLE tasks_new RENAME TO tasks;

CREATE INDEX idx_tasks_project_id ON tasks(project_id);
CREATE INDEX idx_tasks_parent_chat_id ON tasks(parent_chat_id);
CREATE INDEX idx_tasks_workflow_id ON tasks(workflow_id);
CREATE INDEX idx_tasks_status ON tasks(status);

COMMIT;
PRAGMA foreign_keys=ON;
BEGIN TRANSACTION;
