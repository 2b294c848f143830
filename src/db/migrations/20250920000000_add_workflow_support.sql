CREATE TABLE workflows (
    id         TEXT PRIMARY KEY,
    is_default BOOLEAN NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch())
);

CREATE TABLE workflow_versions (
    id             INTEGER PRIMARY KEY AUTOINCREMENT,
    workflow_id    TEXT NOT NULL,
    version_number INTEGER NOT NULL,
    content        TEXT NOT NULL,
    definition     TEXT NOT NULL,
    content_hash   TEXT NOT NULL,
    created_at     INTEGER NOT NULL DEFAULT (unixepoch()),
    UNIQUE (workflow_id, content_hash),
    UNIQUE (workflow_id, version_number)
);

CREATE INDEX idx_workflow_versions_hash ON workflow_versions(content_hash);
CREATE INDEX idx_workflow_versions_workflow_version ON workflow_versions(workflow_id, version_number);

ALTER TABLE tasks ADD COLUMN workflow_version_id INTEGER DEFAULT NULL;
ALTER TABLE tasks ADD COLUMN current_workflow_step TEXT DEFAULT NULL;
