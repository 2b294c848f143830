#pragma once

// The task-list and inactivity statements that compute every flag from the chats
// and processes on each call, before the per-task activity rows existed, and the
// list statement that joined those rows to the tasks. The model tests hold
// today's statements against them; the database benchmark times them beside
// today's.

#include <string>

namespace orvanta::testing::reference {

// The list statement that walks chats and processes for every task.
inline std::string list_statement(bool base_branch_defaults_to_main, const std::string& where) {
    std::string sql = R"(SELECT
  id, project_id, title, description, status, actions_required_count, parent_chat_id,
  auto_start_next_step, default_executor_profile_id, archived_at, created_at, updated_at,
  has_in_progress_chat,
  CASE WHEN substr(last_run, instr(last_run, char(1)) + 1) IN ('failed','killed') THEN 1 ELSE 0 END
                                  AS last_chat_failed,
  CASE WHEN last_run IS NULL THEN 0 ELSE 1 END AS is_started,
  branch,
  )";
    sql += base_branch_defaults_to_main ? "COALESCE(base_branch, 'main') AS base_branch" : "base_branch";
    sql += R"(
FROM (
  SELECT
    t.id AS id, t.project_id AS project_id, t.title AS title, t.description AS description,
    t.status AS status, t.actions_required_count AS actions_required_count,
    t.parent_chat_id AS parent_chat_id, t.auto_start_next_step AS auto_start_next_step,
    t.default_executor_profile_id AS default_executor_profile_id, t.archived_at AS archived_at,
    t.created_at AS created_at, t.updated_at AS updated_at,
    t.id IN (
      SELECT c.task_id
        FROM execution_processes ep
        JOIN chats c ON c.id = ep.chat_id
       WHERE ep.status = 'running'
         AND ep.run_reason IN ('setupscript','cleanupscript','codingagent')
    )                               AS has_in_progress_chat,
    (SELECT MAX((SELECT ep.created_at || char(1) || ep.status
                   FROM execution_processes ep
                  WHERE ep.chat_id = ta.id
                    AND ep.run_reason IN ('setupscript','cleanupscript','codingagent')
                  ORDER BY ep.created_at DESC
                  LIMIT 1))
       FROM chats ta
      WHERE ta.task_id = t.id)      AS last_run,
    latest_chat.branch              AS branch,
    latest_chat.base_branch         AS base_branch
  FROM tasks t
  LEFT JOIN chats latest_chat ON latest_chat.rowid = (
    SELECT c.rowid FROM chats c WHERE c.task_id = t.id ORDER BY c.created_at DESC LIMIT 1
  )
  )";
    sql += where;
    sql += "\n  LIMIT -1 OFFSET 0\n)\nORDER BY created_at DESC";
    return sql;
}

// The list statement that joins each task's activity row by its key, which the
// project boards read in one statement before they paired the rows themselves.
inline std::string joined_list_statement(const std::string& where) {
    return R"(SELECT
  t.id AS id, t.project_id AS project_id, t.title AS title, t.description AS description,
  t.status AS status, t.actions_required_count AS actions_required_count,
  t.parent_chat_id AS parent_chat_id, t.auto_start_next_step AS auto_start_next_step,
  t.default_executor_profile_id AS default_executor_profile_id, t.archived_at AS archived_at,
  t.created_at AS created_at, t.updated_at AS updated_at,
  CASE WHEN a.running_runs > 0 THEN 1 ELSE 0 END AS has_in_progress_chat,
  CASE WHEN a.last_run_status IN ('failed','killed') THEN 1 ELSE 0 END AS last_chat_failed,
  CASE WHEN a.last_run_status IS NULL THEN 0 ELSE 1 END AS is_started,
  a.latest_branch AS branch,
  a.latest_base_branch AS base_branch
FROM tasks t
LEFT JOIN task_activity a ON a.task_id = t.id
)" + where + "\nORDER BY t.created_at DESC";
}

// The inactivity statement that groups every task's chats and processes; the id
// orders tasks of the same last activity, which it left to chance.
inline constexpr const char* kInactive = R"(SELECT t.id
FROM tasks t
LEFT JOIN chats c ON c.task_id = t.id
LEFT JOIN execution_processes ep ON ep.chat_id = c.id AND ep.completed_at IS NOT NULL
WHERE t.archived_at IS NULL
  AND t.parent_chat_id IS NULL
  AND t.id NOT IN (
      SELECT DISTINCT t2.id
      FROM tasks t2
      JOIN chats c2 ON c2.task_id = t2.id
      JOIN execution_processes ep2 ON ep2.chat_id = c2.id
      WHERE ep2.completed_at IS NULL
  )
GROUP BY t.id
HAVING julianday('now', ?1) > MAX(julianday(t.updated_at),
                                  COALESCE(MAX(julianday(ep.completed_at)), julianday(t.updated_at)))
ORDER BY MAX(julianday(t.updated_at),
             COALESCE(MAX(julianday(ep.completed_at)), julianday(t.updated_at))) ASC, t.id ASC)";

}  // namespace orvanta::testing::reference
