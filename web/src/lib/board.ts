import type { Task, TaskStatus, UserSystemInfo } from "../types";
import { profileName } from "./names";
import { TASK_STATUSES } from "../types";
import { sortTasks, type TaskMap } from "../live/taskMap";

/** Tasks by status column, newest first, keeping only those whose title or description holds the search text. */
export function columnsOf(map: TaskMap, search: string): Record<TaskStatus, Task[]> {
  const needle = search.trim().toLowerCase();
  const columns = Object.fromEntries(TASK_STATUSES.map((s) => [s, [] as Task[]])) as Record<TaskStatus, Task[]>;
  for (const task of sortTasks(Object.values(map))) {
    if (task.archived_at) continue;
    if (needle && !`${task.title}\n${task.description ?? ""}`.toLowerCase().includes(needle)) continue;
    (columns[task.status] ?? columns.todo).push(task);
  }
  return columns;
}

/** The agent a card shows: the task's own default profile by its display names. */
export function agentLabel(task: Task, executors?: UserSystemInfo["executors"]): string | null {
  const p = task.default_executor_profile_id;
  if (!p) return null;
  return profileName(p, executors);
}

/** Whether a key press (outside any text field) is one of the board's shortcuts. */
export function shortcutOf(e: { key: string; target: EventTarget | null; ctrlKey: boolean; metaKey: boolean; altKey: boolean }): "create" | "search" | null {
  if (e.ctrlKey || e.metaKey || e.altKey) return null;
  const el = e.target as { tagName?: string; isContentEditable?: boolean } | null;
  const tag = el?.tagName?.toUpperCase();
  if (tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || el?.isContentEditable) return null;
  if (e.key === "c") return "create";
  if (e.key === "/") return "search";
  return null;
}
