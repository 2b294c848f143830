-- CamelCase becomes SCREAMING_SNAKE: an underscore goes before an upper-case
-- letter that follows a lower-case letter or a digit, or that follows an
-- upper-case letter and is followed by a lower-case one; then everything is
-- upper-cased. Other characters, hyphens included, stay as they are.
CREATE TEMP TABLE executor_renames AS
WITH RECURSIVE walk(id, src, pos, out) AS (
    SELECT id, executor, 2, substr(executor, 1, 1)
    FROM task_attempts
    WHERE executor IS NOT NULL AND executor <> ''
    UNION ALL
    SELECT id, src, pos + 1,
           out
           || CASE
                  WHEN substr(src, pos, 1) GLOB '[A-Z]'
                       AND (substr(src, pos - 1, 1) GLOB '[a-z0-9]'
                            OR (substr(src, pos - 1, 1) GLOB '[A-Z]'
                                AND substr(src, pos + 1, 1) GLOB '[a-z]'))
                  THEN '_'
                  ELSE ''
              END
           || substr(src, pos, 1)
    FROM walk
    WHERE pos <= length(src)
)
SELECT id, upper(out) AS executor
FROM walk
WHERE pos = length(src) + 1;

UPDATE task_attempts
SET executor = (SELECT r.executor FROM executor_renames r WHERE r.id = task_attempts.id)
WHERE id IN (SELECT id FROM executor_renames);

DROP TABLE executor_renames;
