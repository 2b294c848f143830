ALTER TABLE task_attempts RENAME TO chats;

ALTER TABLE execution_processes RENAME COLUMN task_attempt_id TO chat_id;
ALTER TABLE executor_sessions RENAME COLUMN task_attempt_id TO chat_id;
ALTER TABLE merges RENAME COLUMN task_attempt_id TO chat_id;
ALTER TABLE follow_up_drafts RENAME COLUMN task_attempt_id TO chat_id;
ALTER TABLE tasks RENAME COLUMN parent_task_attempt TO parent_chat_id;

DROP INDEX IF EXISTS idx_task_attempts_task_id;
DROP INDEX IF EXISTS idx_task_attempts_created_at;
DROP INDEX IF EXISTS idx_task_attempts_worktree_deleted;
DROP INDEX IF EXISTS idx_execution_processes_task_attempt_id;
DROP INDEX IF EXISTS idx_executor_sessions_task_attempt_id;
DROP INDEX IF EXISTS idx_merges_task_attempt_id;
DROP INDEX IF EXISTS idx_merges_open_pr;

CREATE INDEX IF NOT EXISTS idx_chats_task_id ON chats(task_id);
CREATE INDEX IF NOT EXISTS idx_chats_created_at ON chats(created_at);
CREATE INDEX IF NOT EXISTS idx_chats_worktree_deleted ON chats(worktree_deleted);
CREATE INDEX IF NOT EXISTS idx_execution_processes_chat_id ON execution_processes(chat_id);
CREATE INDEX IF NOT EXISTS idx_executor_sessions_chat_id ON executor_sessions(chat_id);
CREATE INDEX IF NOT EXISTS idx_merges_chat_id ON merges(chat_id);
CREATE INDEX IF NOT EXISTS idx_merges_open_pr ON merges(chat_id, pr_status)
    WHERE pr_status IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_chats_task_worktree
    ON chats(task_id, worktree_deleted, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_chats_container_ref ON chats(container_ref)
    WHERE container_ref IS NOT NULL;
