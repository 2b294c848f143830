ALTER TABLE projects ADD COLUMN icon TEXT DEFAULT '📁';

UPDATE projects SET icon = '📁' WHERE icon IS NULL;
