ALTER TABLE projects ADD COLUMN workflows_folder TEXT DEFAULT '.orvanta/workflows';
