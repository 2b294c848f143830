-- task_attempts, task_images and their children hang off tasks: rebuild with
-- foreign keys off so that dropping the old table deletes none of them.
COMMIT TRANSACTION;
PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;

CREATE TABLE tasks_new (
    id                  BLOB PRIMARY KEY,
    project_id          BLOB NOT NULL,
    title               TEXT NOT NULL,
    description         TEXT,
    status              TEXT NOT NULL DEFAULT 'todo'
                        CHECK (status IN ('todo','inprogress','done','cancelled','inreview')),
    parent_task_attempt BLOB DEFAULT NULL,
    workflow_id         TEXT DEFAULT NULL,
    created_at          TEXT NOT NULL DEFAULT (datetime('now', 'subsec')),
    updated_at          TEXT NOT NULL DEFAULT (datetime('now', 'subsec')),
    FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE,
    FOREIGN KEY (parent_task_attempt) REFERENCES task_attempts(id) ON DELETE SET NULL
);

INSERT INTO tasks_new (id, project_id, title, description, status, parent_task_attempt,
                       workflow_id, created_at, updated_at)
SELECT t.id, t.project_id, t.title, t.description, t.status, t.parent_task_attempt,
       (SELECT wv.workflow_id FROM workflow_versions wv WHERE wv.id = t.workflow_version_id),
       t.created_at, t.updated_at
FROM tasks t;

DROP TABLE tasks;
ALTER TABLE tasks_new RENAME TO tasks;

CREATE INDEX idx_tasks_project_id ON tasks(project_id);
CREATE INDEX idx_tasks_parent_task_attempt ON tasks(parent_task_attempt);

-- One workflow row per workflow, holding its newest version.
DROP TABLE workflows;

CREATE TABLE workflows (
    id           TEXT PRIMARY KEY,
    name         TEXT NOT NULL,
    content      TEXT NOT NULL,
    content_hash TEXT NOT NULL UNIQUE,
    created_at   TEXT NOT NULL DEFAULT (datetime('now', 'subsec')),
    updated_at   TEXT NOT NULL DEFAULT (datetime('now', 'subsec'))
);

INSERT INTO workflows (id, name, content, content_hash, created_at, updated_at)
SELECT wv.workflow_id,
       COALESCE(CASE WHEN json_valid(wv.definition) THEN json_extract(wv.definition, '$.name') END,
                wv.workflow_id),
       wv.content,
       wv.content_hash,
       datetime(wv.created_at, 'unixepoch', 'subsec'),
       datetime(wv.created_at, 'unixepoch', 'subsec')
FROM workflow_versions wv
WHERE wv.version_number = (
    SELECT MAX(v2.version_number) FROM workflow_versions v2 WHERE v2.workflow_id = wv.workflow_id
);

DROP TABLE workflow_versions;

CREATE INDEX idx_workflows_content_hash ON workflows(content_hash);

COMMIT;
PRAGMA foreign_keys=ON;
BEGIN TRANSACTION;
