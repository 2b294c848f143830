-- A project board reads its tasks' activity rows in id order in one pass over an
-- index that holds every value the list shows, and pairs them with the tasks
-- itself: looking each task's row up by its 16-byte key cost more than reading
-- the tasks.
--
--   project_id   the task's project
--   listed       1 while the task is not archived (the boards list only these)

ALTER TABLE task_activity ADD COLUMN project_id BLOB;
ALTER TABLE task_activity ADD COLUMN listed INTEGER NOT NULL DEFAULT 0;

UPDATE task_activity SET
    project_id = (SELECT t.project_id FROM tasks t WHERE t.id = task_activity.task_id),
    listed = (SELECT t.archived_at IS NULL FROM tasks t WHERE t.id = task_activity.task_id);

CREATE INDEX idx_task_activity_board
    ON task_activity(project_id, task_id, running_runs, last_run_status, latest_branch, latest_base_branch)
    WHERE listed = 1;

DROP TRIGGER trg_task_activity_task_insert;
CREATE TRIGGER trg_task_activity_task_insert AFTER INSERT ON tasks FOR EACH ROW
BEGIN
    INSERT OR REPLACE INTO task_activity (task_id, project_id, listed, last_activity, archivable)
    VALUES (NEW.id, NEW.project_id, NEW.archived_at IS NULL, julianday(NEW.updated_at),
            NEW.archived_at IS NULL AND NEW.parent_chat_id IS NULL);
END;

DROP TRIGGER trg_task_activity_task_update;
CREATE TRIGGER trg_task_activity_task_update
AFTER UPDATE OF updated_at, archived_at, parent_chat_id, project_id ON tasks FOR EACH ROW
BEGIN
    UPDATE task_activity SET
        last_activity = MAX(julianday(NEW.updated_at),
                            COALESCE((SELECT MAX(julianday(ep.completed_at)) FROM chats c
                                        JOIN execution_processes ep ON ep.chat_id = c.id
                                       WHERE c.task_id = NEW.id AND ep.completed_at IS NOT NULL),
                                     julianday(NEW.updated_at))),
        archivable = NEW.archived_at IS NULL AND NEW.parent_chat_id IS NULL,
        project_id = NEW.project_id,
        listed = NEW.archived_at IS NULL
    WHERE task_id = NEW.id;
END;
