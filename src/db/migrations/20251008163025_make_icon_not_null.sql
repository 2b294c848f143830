-- tasks, task_templates and their children hang off projects: rebuild with
-- foreign keys off so that dropping the old table deletes none of them.
COMMIT TRANSACTION;
PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;

UPDATE projects SET icon = '📁' WHERE icon IS NULL;

CREATE TABLE projects_new (
    id             BLOB PRIMARY KEY,
    name           TEXT NOT NULL,
    git_repo_path  TEXT NOT NULL DEFAULT '' UNIQUE,
    setup_script   TEXT DEFAULT '',
    created_at     TEXT NOT NULL DEFAULT (datetime('now', 'subsec')),
    updated_at     TEXT NOT NULL DEFAULT (datetime('now', 'subsec')),
    dev_script     TEXT DEFAULT '',
    cleanup_script TEXT,
    copy_files     TEXT,
    icon           TEXT NOT NULL DEFAULT '📁'
);

INSERT INTO projects_new (id, name, git_repo_path, setup_script, created_at, updated_at,
                          dev_script, cleanup_script, copy_files, icon)
SELECT id, name, git_repo_path, setup_script, created_at, updated_at,
       dev_script, cleanup_script, copy_files, COALESCE(icon, '📁')
FROM projects;

DROP TABLE projects;
ALTER TABLE projects_new RENAME TO projects;

COMMIT;
PRAGMA foreign_keys=ON;
BEGIN TRANSACTION;
