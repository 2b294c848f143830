ALTER TABLE chats ADD COLUMN executor_profile_id TEXT;

UPDATE chats
SET executor_profile_id = json_object('executor', executor)
WHERE executor IS NOT NULL AND executor <> '';

UPDATE chats
SET executor_profile_id = json_object('executor', 'CLAUDE_CODE')
WHERE executor_profile_id IS NULL;

ALTER TABLE tasks ADD COLUMN default_executor_profile_id TEXT;

-- A task starts from the profile of its first chat.
UPDATE tasks
SET default_executor_profile_id = (
    SELECT c.executor_profile_id
    FROM chats c
    WHERE c.task_id = tasks.id
    ORDER BY c.created_at ASC
    LIMIT 1
)
WHERE default_executor_profile_id IS NULL;
