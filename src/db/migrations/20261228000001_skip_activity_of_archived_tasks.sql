-- Archiving a task left the activity row to work out the task's last activity from
-- every process of its chats, though only tasks that are not archived are ever
-- looked up by it: a batch of thousands of archived tasks paid that per row. The
-- value is worked out again when the task is unarchived (its updated_at changes).

DROP TRIGGER trg_task_activity_task_update;
CREATE TRIGGER trg_task_activity_task_update
AFTER UPDATE OF updated_at, archived_at, parent_chat_id, project_id ON tasks FOR EACH ROW
BEGIN
    UPDATE task_activity SET
        last_activity = CASE WHEN NEW.archived_at IS NOT NULL THEN last_activity ELSE
                        MAX(julianday(NEW.updated_at),
                            COALESCE((SELECT MAX(julianday(ep.completed_at)) FROM chats c
                                        JOIN execution_processes ep ON ep.chat_id = c.id
                                       WHERE c.task_id = NEW.id AND ep.completed_at IS NOT NULL),
                                     julianday(NEW.updated_at))) END,
        archivable = NEW.archived_at IS NULL AND NEW.parent_chat_id IS NULL,
        project_id = NEW.project_id,
        listed = NEW.archived_at IS NULL
    WHERE task_id = NEW.id;
END;
