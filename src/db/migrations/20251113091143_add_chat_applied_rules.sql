CREATE TABLE chat_applied_rules (
    id         TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    chat_id    BLOB NOT NULL,
    rule_path  TEXT NOT NULL,
    applied_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (chat_id) REFERENCES chats(id) ON DELETE CASCADE,
    UNIQUE (chat_id, rule_path)
);

CREATE INDEX idx_chat_applied_rules_chat_id ON chat_applied_rules(chat_id);
