ALTER TABLE projects ADD COLUMN dev_script TEXT DEFAULT '';
