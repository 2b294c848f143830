-- What the task lists and the inactivity scan need to know about a task's chats
-- and runs, kept up to date by triggers so that a list reads one row per task
-- instead of walking every chat and process of it. The rows live beside `tasks`
-- rather than on it: the change hook turns every write of a `tasks` row into a
-- live update, and these writes change nothing a client sees by themselves.
--
--   latest_chat_id        the task's newest chat (by created_at), with its branch
--   latest_branch,        and base branch copied, so that a list reads no chat
--   latest_base_branch
--   running_runs          setup, clean-up and coding-agent runs with status 'running'
--   last_run_status       the status of the newest such run, NULL when there is none
--   unfinished_processes  processes of any kind without a completion time
--   last_activity         julian day of the later of the task's updated_at and the
--                         newest completion time of its processes
--   archivable            1 while the task is a root task that is not archived
--
-- A migration that rebuilds tasks, chats or execution_processes drops their
-- triggers with the old table and must create them again.

CREATE TABLE task_activity (
    task_id              BLOB NOT NULL PRIMARY KEY,
    latest_chat_id       BLOB,
    latest_branch        TEXT,
    latest_base_branch   TEXT,
    running_runs         INTEGER NOT NULL DEFAULT 0,
    last_run_status      TEXT,
    unfinished_processes INTEGER NOT NULL DEFAULT 0,
    last_activity        REAL,
    archivable           INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;

CREATE INDEX idx_task_activity_idle ON task_activity(last_activity)
    WHERE archivable = 1 AND unfinished_processes = 0;

-- The board: a project's active tasks, newest first, without a sort.
CREATE INDEX idx_tasks_project_active_created ON tasks(project_id, created_at DESC)
    WHERE archived_at IS NULL;

-- Start-up looks for finished runs whose before-run commit is still unknown.
CREATE INDEX idx_execution_processes_missing_before_head ON execution_processes(chat_id)
    WHERE before_head_commit IS NULL AND after_head_commit IS NOT NULL;

INSERT INTO task_activity (task_id, archivable) SELECT id, 0 FROM tasks;

-- Every value below is computed from scratch for the one task it belongs to; the
-- statements are repeated in each trigger since a trigger cannot share them.

UPDATE task_activity SET
    latest_chat_id = (SELECT c.id FROM chats c WHERE c.task_id = task_activity.task_id
                       ORDER BY c.created_at DESC LIMIT 1),
    latest_branch = (SELECT c.branch FROM chats c WHERE c.task_id = task_activity.task_id
                      ORDER BY c.created_at DESC LIMIT 1),
    latest_base_branch = (SELECT c.base_branch FROM chats c WHERE c.task_id = task_activity.task_id
                           ORDER BY c.created_at DESC LIMIT 1),
    running_runs = (SELECT COUNT(*) FROM chats c JOIN execution_processes ep ON ep.chat_id = c.id
                     WHERE c.task_id = task_activity.task_id AND ep.status = 'running'
                       AND ep.run_reason IN ('setupscript','cleanupscript','codingagent')),
    last_run_status = (SELECT substr(m, instr(m, char(1)) + 1) FROM (
                         SELECT MAX((SELECT ep.created_at || char(1) || ep.status FROM execution_processes ep
                                      WHERE ep.chat_id = c.id
                                        AND ep.run_reason IN ('setupscript','cleanupscript','codingagent')
                                      ORDER BY ep.created_at DESC LIMIT 1)) AS m
                           FROM chats c WHERE c.task_id = task_activity.task_id)),
    unfinished_processes = (SELECT COUNT(*) FROM chats c JOIN execution_processes ep ON ep.chat_id = c.id
                             WHERE c.task_id = task_activity.task_id AND ep.completed_at IS NULL),
    last_activity = (SELECT MAX(julianday(t.updated_at),
                                COALESCE((SELECT MAX(julianday(ep.completed_at)) FROM chats c
                                            JOIN execution_processes ep ON ep.chat_id = c.id
                                           WHERE c.task_id = t.id AND ep.completed_at IS NOT NULL),
                                         julianday(t.updated_at)))
                       FROM tasks t WHERE t.id = task_activity.task_id),
    archivable = (SELECT t.archived_at IS NULL AND t.parent_chat_id IS NULL FROM tasks t
                   WHERE t.id = task_activity.task_id);

CREATE TRIGGER trg_task_activity_task_insert AFTER INSERT ON tasks FOR EACH ROW
BEGIN
    INSERT OR REPLACE INTO task_activity (task_id, last_activity, archivable)
    VALUES (NEW.id, julianday(NEW.updated_at), NEW.archived_at IS NULL AND NEW.parent_chat_id IS NULL);
END;

CREATE TRIGGER trg_task_activity_task_update AFTER UPDATE OF updated_at, archived_at, parent_chat_id ON tasks
FOR EACH ROW
BEGIN
    UPDATE task_activity SET
        last_activity = MAX(julianday(NEW.updated_at),
                            COALESCE((SELECT MAX(julianday(ep.completed_at)) FROM chats c
                                        JOIN execution_processes ep ON ep.chat_id = c.id
                                       WHERE c.task_id = NEW.id AND ep.completed_at IS NOT NULL),
                                     julianday(NEW.updated_at))),
        archivable = NEW.archived_at IS NULL AND NEW.parent_chat_id IS NULL
    WHERE task_id = NEW.id;
END;

CREATE TRIGGER trg_task_activity_task_delete AFTER DELETE ON tasks FOR EACH ROW
BEGIN
    DELETE FROM task_activity WHERE task_id = OLD.id;
END;

CREATE TRIGGER trg_task_activity_chat_insert AFTER INSERT ON chats FOR EACH ROW
BEGIN
    UPDATE task_activity SET
        latest_chat_id = (SELECT c.id FROM chats c WHERE c.task_id = task_activity.task_id
                           ORDER BY c.created_at DESC LIMIT 1),
        latest_branch = (SELECT c.branch FROM chats c WHERE c.task_id = task_activity.task_id
                          ORDER BY c.created_at DESC LIMIT 1),
        latest_base_branch = (SELECT c.base_branch FROM chats c WHERE c.task_id = task_activity.task_id
                               ORDER BY c.created_at DESC LIMIT 1)
    WHERE task_id = NEW.task_id;
END;

-- A chat that is removed or moved takes its runs along: everything is recounted
-- for the tasks on both sides. A removed chat's processes are gone (or about to
-- go) with it, and are no longer reachable through chats either way.
CREATE TRIGGER trg_task_activity_chat_delete AFTER DELETE ON chats FOR EACH ROW
BEGIN
    UPDATE task_activity SET
        latest_chat_id = (SELECT c.id FROM chats c WHERE c.task_id = task_activity.task_id
                           ORDER BY c.created_at DESC LIMIT 1),
        latest_branch = (SELECT c.branch FROM chats c WHERE c.task_id = task_activity.task_id
                          ORDER BY c.created_at DESC LIMIT 1),
        latest_base_branch = (SELECT c.base_branch FROM chats c WHERE c.task_id = task_activity.task_id
                               ORDER BY c.created_at DESC LIMIT 1),
        running_runs = (SELECT COUNT(*) FROM chats c JOIN execution_processes ep ON ep.chat_id = c.id
                         WHERE c.task_id = task_activity.task_id AND ep.status = 'running'
                           AND ep.run_reason IN ('setupscript','cleanupscript','codingagent')),
        last_run_status = (SELECT substr(m, instr(m, char(1)) + 1) FROM (
                             SELECT MAX((SELECT ep.created_at || char(1) || ep.status FROM execution_processes ep
                                          WHERE ep.chat_id = c.id
                                            AND ep.run_reason IN ('setupscript','cleanupscript','codingagent')
                                          ORDER BY ep.created_at DESC LIMIT 1)) AS m
                               FROM chats c WHERE c.task_id = task_activity.task_id)),
        unfinished_processes = (SELECT COUNT(*) FROM chats c JOIN execution_processes ep ON ep.chat_id = c.id
                                 WHERE c.task_id = task_activity.task_id AND ep.completed_at IS NULL),
        last_activity = (SELECT MAX(julianday(t.updated_at),
                                    COALESCE((SELECT MAX(julianday(ep.completed_at)) FROM chats c
                                                JOIN execution_processes ep ON ep.chat_id = c.id
                                               WHERE c.task_id = t.id AND ep.completed_at IS NOT NULL),
                                             julianday(t.updated_at)))
                           FROM tasks t WHERE t.id = task_activity.task_id)
    WHERE task_id = OLD.task_id;
END;

CREATE TRIGGER trg_task_activity_chat_update AFTER UPDATE OF task_id, created_at ON chats FOR EACH ROW
BEGIN
    UPDATE task_activity SET
        latest_chat_id = (SELECT c.id FROM chats c WHERE c.task_id = task_activity.task_id
                           ORDER BY c.created_at DESC LIMIT 1),
        latest_branch = (SELECT c.branch FROM chats c WHERE c.task_id = task_activity.task_id
                          ORDER BY c.created_at DESC LIMIT 1),
        latest_base_branch = (SELECT c.base_branch FROM chats c WHERE c.task_id = task_activity.task_id
                               ORDER BY c.created_at DESC LIMIT 1),
        running_runs = (SELECT COUNT(*) FROM chats c JOIN execution_processes ep ON ep.chat_id = c.id
                         WHERE c.task_id = task_activity.task_id AND ep.status = 'running'
                           AND ep.run_reason IN ('setupscript','cleanupscript','codingagent')),
        last_run_status = (SELECT substr(m, instr(m, char(1)) + 1) FROM (
                             SELECT MAX((SELECT ep.created_at || char(1) || ep.status FROM execution_processes ep
                                          WHERE ep.chat_id = c.id
                                            AND ep.run_reason IN ('setupscript','cleanupscript','codingagent')
                                          ORDER BY ep.created_at DESC LIMIT 1)) AS m
                               FROM chats c WHERE c.task_id = task_activity.task_id)),
        unfinished_processes = (SELECT COUNT(*) FROM chats c JOIN execution_processes ep ON ep.chat_id = c.id
                                 WHERE c.task_id = task_activity.task_id AND ep.completed_at IS NULL),
        last_activity = (SELECT MAX(julianday(t.updated_at),
                                    COALESCE((SELECT MAX(julianday(ep.completed_at)) FROM chats c
                                                JOIN execution_processes ep ON ep.chat_id = c.id
                                               WHERE c.task_id = t.id AND ep.completed_at IS NOT NULL),
                                             julianday(t.updated_at)))
                           FROM tasks t WHERE t.id = task_activity.task_id)
    WHERE task_id IN (OLD.task_id, NEW.task_id);
END;

CREATE TRIGGER trg_task_activity_chat_branch AFTER UPDATE OF branch, base_branch ON chats FOR EACH ROW
BEGIN
    UPDATE task_activity SET latest_branch = NEW.branch, latest_base_branch = NEW.base_branch
    WHERE task_id = NEW.task_id AND latest_chat_id = NEW.id;
END;

-- The process triggers recount the run values of the task of the process's
-- chat. While a chat is being deleted its processes find no chat any more; the
-- chat's own trigger recounts then.
CREATE TRIGGER trg_task_activity_process_insert AFTER INSERT ON execution_processes FOR EACH ROW
BEGIN
    UPDATE task_activity SET
        running_runs = (SELECT COUNT(*) FROM chats c JOIN execution_processes ep ON ep.chat_id = c.id
                         WHERE c.task_id = task_activity.task_id AND ep.status = 'running'
                           AND ep.run_reason IN ('setupscript','cleanupscript','codingagent')),
        last_run_status = (SELECT substr(m, instr(m, char(1)) + 1) FROM (
                             SELECT MAX((SELECT ep.created_at || char(1) || ep.status FROM execution_processes ep
                                          WHERE ep.chat_id = c.id
                                            AND ep.run_reason IN ('setupscript','cleanupscript','codingagent')
                                          ORDER BY ep.created_at DESC LIMIT 1)) AS m
                               FROM chats c WHERE c.task_id = task_activity.task_id)),
        unfinished_processes = (SELECT COUNT(*) FROM chats c JOIN execution_processes ep ON ep.chat_id = c.id
                                 WHERE c.task_id = task_activity.task_id AND ep.completed_at IS NULL),
        last_activity = (SELECT MAX(julianday(t.updated_at),
                                    COALESCE((SELECT MAX(julianday(ep.completed_at)) FROM chats c
                                                JOIN execution_processes ep ON ep.chat_id = c.id
                                               WHERE c.task_id = t.id AND ep.completed_at IS NOT NULL),
                                             julianday(t.updated_at)))
                           FROM tasks t WHERE t.id = task_activity.task_id)
    WHERE task_id = (SELECT task_id FROM chats WHERE id = NEW.chat_id);
END;

CREATE TRIGGER trg_task_activity_process_update
AFTER UPDATE OF chat_id, status, run_reason, created_at, completed_at ON execution_processes FOR EACH ROW
BEGIN
    UPDATE task_activity SET
        running_runs = (SELECT COUNT(*) FROM chats c JOIN execution_processes ep ON ep.chat_id = c.id
                         WHERE c.task_id = task_activity.task_id AND ep.status = 'running'
                           AND ep.run_reason IN ('setupscript','cleanupscript','codingagent')),
        last_run_status = (SELECT substr(m, instr(m, char(1)) + 1) FROM (
                             SELECT MAX((SELECT ep.created_at || char(1) || ep.status FROM execution_processes ep
                                          WHERE ep.chat_id = c.id
                                            AND ep.run_reason IN ('setupscript','cleanupscript','codingagent')
                                          ORDER BY ep.created_at DESC LIMIT 1)) AS m
                               FROM chats c WHERE c.task_id = task_activity.task_id)),
        unfinished_processes = (SELECT COUNT(*) FROM chats c JOIN execution_processes ep ON ep.chat_id = c.id
                                 WHERE c.task_id = task_activity.task_id AND ep.completed_at IS NULL),
        last_activity = (SELECT MAX(julianday(t.updated_at),
                                    COALESCE((SELECT MAX(julianday(ep.completed_at)) FROM chats c
                                                JOIN execution_processes ep ON ep.chat_id = c.id
                                               WHERE c.task_id = t.id AND ep.completed_at IS NOT NULL),
                                             julianday(t.updated_at)))
                           FROM tasks t WHERE t.id = task_activity.task_id)
    WHERE task_id IN (SELECT task_id FROM chats WHERE id IN (OLD.chat_id, NEW.chat_id));
END;

CREATE TRIGGER trg_task_activity_process_delete AFTER DELETE ON execution_processes FOR EACH ROW
BEGIN
    UPDATE task_activity SET
        running_runs = (SELECT COUNT(*) FROM chats c JOIN execution_processes ep ON ep.chat_id = c.id
                         WHERE c.task_id = task_activity.task_id AND ep.status = 'running'
                           AND ep.run_reason IN ('setupscript','cleanupscript','codingagent')),
        last_run_status = (SELECT substr(m, instr(m, char(1)) + 1) FROM (
                             SELECT MAX((SELECT ep.created_at || char(1) || ep.status FROM execution_processes ep
                                          WHERE ep.chat_id = c.id
                                            AND ep.run_reason IN ('setupscript','cleanupscript','codingagent')
                                          ORDER BY ep.created_at DESC LIMIT 1)) AS m
                               FROM chats c WHERE c.task_id = task_activity.task_id)),
        unfinished_processes = (SELECT COUNT(*) FROM chats c JOIN execution_processes ep ON ep.chat_id = c.id
                                 WHERE c.task_id = task_activity.task_id AND ep.completed_at IS NULL),
        last_activity = (SELECT MAX(julianday(t.updated_at),
                                    COALESCE((SELECT MAX(julianday(ep.completed_at)) FROM chats c
                                                JOIN execution_processes ep ON ep.chat_id = c.id
                                               WHERE c.task_id = t.id AND ep.completed_at IS NOT NULL),
                                             julianday(t.updated_at)))
                           FROM tasks t WHERE t.id = task_activity.task_id)
    WHERE task_id = (SELECT task_id FROM chats WHERE id = OLD.chat_id);
END;
