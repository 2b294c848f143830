CREATE INDEX IF NOT EXISTS idx_execution_processes_chat_status
    ON execution_processes(chat_id, status);
CREATE INDEX IF NOT EXISTS idx_chats_task_created ON chats(task_id, created_at);

-- Present already; kept for databases that lack them.
CREATE INDEX IF NOT EXISTS idx_chats_task_id ON chats(task_id);
CREATE INDEX IF NOT EXISTS idx_tasks_status ON tasks(status);
