ALTER TABLE projects ADD COLUMN cleanup_script TEXT;
