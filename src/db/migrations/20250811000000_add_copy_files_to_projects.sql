ALTER TABLE projects ADD COLUMN copy_files TEXT;
