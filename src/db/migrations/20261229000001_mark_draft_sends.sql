-- The version a draft took when a follow-up that was sent emptied it. A window that
-- holds text of its own tells that emptying (the message went out from somewhere
-- else) from a user who cleared the text, and keeps what it holds.
ALTER TABLE follow_up_drafts ADD COLUMN sent_version INTEGER;
