ALTER TABLE projects ADD COLUMN rule_folders TEXT;
ALTER TABLE projects ADD COLUMN always_included_rules TEXT;
