-- Custom workflows may share content, so content_hash loses its UNIQUE, which
-- takes a rebuild; it runs with foreign keys off like every rebuild.
COMMIT TRANSACTION;
PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;

ALTER TABLE workflows ADD COLUMN is_custom BOOLEAN NOT NULL DEFAULT FALSE;
ALTER TABLE workflows ADD COLUMN source_path TEXT;
ALTER TABLE workflows ADD COLUMN project_id BLOB REFERENCES projects(id) ON DELETE CASCADE;

CREATE INDEX idx_workflows_project_id ON workflows(project_id);
CREATE INDEX idx_workflows_is_custom ON workflows(is_custom);
DROP INDEX IF EXISTS idx_workflows_content_hash;

CREATE TABLE workflows_new (
    id           TEXT PRIMARY KEY,
    name         TEXT NOT NULL,
    content      TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    is_custom    BOOLEAN NOT NULL DEFAULT FALSE,
    source_path  TEXT,
    project_id   BLOB,
    created_at   TEXT NOT NULL DEFAULT (datetime('now', 'subsec')),
    updated_at   TEXT NOT NULL DEFAULT (datetime('now', 'subsec')),
    FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE
);

INSERT INTO workflows_new (id, name, content, content_hash, is_custom, source_path, project_id,
                           created_at, updated_at)
SELECT id, name, content, content_hash, FALSE, NULL, NULL, created_at, updated_at
FROM workflows;

DROP TABLE workflows;
ALTER TABLE workflows_new RENAME TO workflows;

CREATE INDEX idx_workflows_content_hash ON workflows(content_hash);
CREATE INDEX idx_workflows_project_id ON workflows(project_id);
CREATE INDEX idx_workflows_is_custom ON workflows(is_custom);

COMMIT;
PRAGMA foreign_keys=ON;
BEGIN TRANSACTION;
