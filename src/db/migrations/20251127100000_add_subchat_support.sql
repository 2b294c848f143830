ALTER TABLE chats ADD COLUMN main_chat_id BLOB REFERENCES chats(id) ON DELETE CASCADE;
ALTER TABLE chats ADD COLUMN chat_role TEXT NOT NULL DEFAULT 'main';

CREATE INDEX idx_chats_main_chat_id ON chats(main_chat_id)
    WHERE main_chat_id IS NOT NULL;
