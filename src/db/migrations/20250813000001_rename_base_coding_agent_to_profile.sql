ALTER TABLE task_attempts RENAME COLUMN base_coding_agent TO profile;

UPDATE task_attempts
SET profile = CASE profile
    WHEN 'CLAUDE_CODE' THEN 'claude-code'
    WHEN 'CODEX' THEN 'codex'
    WHEN 'GEMINI' THEN 'gemini'
    WHEN 'AMP' THEN 'amp'
    WHEN 'OPENCODE' THEN 'opencode'
END
WHERE profile IN ('CLAUDE_CODE', 'CODEX', 'GEMINI', 'AMP', 'OPENCODE');
