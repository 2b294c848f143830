import type { Task, TaskStatus, UserSystemInfo } from "../api/types";
import { profileName } from "./names";
import { TASK_STATUSES } from "../api/types";
import { sortTasks, type TaskMap } from "../live/taskMap";

/** The drag data type of a card: its task id. */
export const TASK_DRAG_TYPE = "application/x-orvanta-task";

/**
 * A move the board has asked the server for and not yet seen on the task-list
 * stream: the card shows in its new column meanwhile. `since` is the task's
 * `updated_at` when it was moved; once the server has `answered`, any later change
 * of the task ends the override. Before that, a change that does not show the move
 * is one made before it (this board's previous move of the card, on its way back).
 */
export interface PendingMove {
  status: TaskStatus;
  since: string;
  answered?: boolean;
}

/**
 * Tasks by status column, newest first, keeping only those whose title or
 * description holds the search text. A pending move puts its task in the
 * column it is moving to.
 */
export function columnsOf(map: TaskMap, search: string, moves: Readonly<Record<string, PendingMove>> = {}): Record<TaskStatus, Task[]> {
  const needle = search.trim().toLowerCase();
  const columns = Object.fromEntries(TASK_STATUSES.map((s) => [s, [] as Task[]])) as Record<TaskStatus, Task[]>;
  for (const task of sortTasks(Object.values(map))) {
    if (task.archived_at) continue;
    if (needle && !`${task.title}\n${task.description ?? ""}`.toLowerCase().includes(needle)) continue;
    const status = moves[task.id]?.status ?? task.status;
    (columns[status] ?? columns.todo).push(task);
  }
  return columns;
}

/** The pending moves that the stream has not yet overtaken: the same object when none ended. */
export function settleMoves(moves: Readonly<Record<string, PendingMove>>, map: TaskMap): Readonly<Record<string, PendingMove>> {
  let next: Record<string, PendingMove> | null = null;
  for (const [id, move] of Object.entries(moves)) {
    const task = map[id];
    if (task && task.status !== move.status && (task.updated_at === move.since || !move.answered)) continue;
    next ??= { ...moves };
    delete next[id];
  }
  return next ?? moves;
}

/** The column beside `status` in the board's order, or null at either end. */
export function neighbourColumn(status: TaskStatus, step: -1 | 1): TaskStatus | null {
  const i = TASK_STATUSES.indexOf(status);
  return TASK_STATUSES[i + step] ?? null;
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
