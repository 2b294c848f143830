-- typ.profile held a bare profile name; it becomes a profile_variant_label object.
UPDATE execution_processes
SET executor_action = json_set(
        json_remove(executor_action, '$.typ.profile'),
        '$.typ.profile_variant_label',
        json_object('profile', json_extract(executor_action, '$.typ.profile'), 'variant', json('null')))
WHERE CASE
        WHEN json_valid(executor_action) THEN json_type(executor_action, '$.typ.profile') = 'text'
        ELSE 0
      END;
