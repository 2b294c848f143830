ALTER TABLE chats ADD COLUMN is_plan_container BOOLEAN NOT NULL DEFAULT FALSE;

CREATE INDEX idx_chats_is_plan_container ON chats(is_plan_container)
    WHERE is_plan_container = FALSE;
