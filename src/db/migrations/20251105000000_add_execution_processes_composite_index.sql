CREATE INDEX idx_execution_processes_chat_status_reason
    ON execution_processes(chat_id, status, run_reason);
