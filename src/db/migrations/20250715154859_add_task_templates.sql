CREATE TABLE task_templates (
    id            BLOB PRIMARY KEY,
    project_id    BLOB,
    title         TEXT NOT NULL,
    description   TEXT,
    template_name TEXT NOT NULL,
    created_at    TEXT NOT NULL DEFAULT (datetime('now', 'subsec')),
    updated_at    TEXT NOT NULL DEFAULT (datetime('now', 'subsec')),
    FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE
);

CREATE INDEX idx_task_templates_project_id ON task_templates(project_id);

-- A name is unique among the global templates and, separately, within a project.
CREATE UNIQUE INDEX idx_task_templates_unique_name_project
    ON task_templates(project_id, template_name)
    WHERE project_id IS NOT NULL;
CREATE UNIQUE INDEX idx_task_templates_unique_name_global
    ON task_templates(template_name)
    WHERE project_id IS NULL;
