UPDATE task_attempts SET executor = 'charm-opencode' WHERE executor = 'charmopencode';
UPDATE task_attempts SET executor = 'setup-script' WHERE executor = 'setup_script';

UPDATE execution_processes SET executor_type = 'charm-opencode' WHERE executor_type = 'charmopencode';
UPDATE execution_processes SET executor_type = 'setup-script' WHERE executor_type = 'setup_script';
