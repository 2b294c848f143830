import { applyOperation, type Operation } from "fast-json-patch";
import type { Task } from "../api/types";

export type TaskMap = Readonly<Record<string, Task>>;

/**
 * Applies one frame of the task-list stream to the map. The snapshot ("replace"
 * at "/tasks") replaces everything, so a reconnection rebuilds the list rather
 * than merging into a stale one. Operations under "/tasks/{id}" touch that task
 * alone: every other task keeps its object, which lets a memoised card skip its
 * render. Event entries ("/entries/...") carry no task state and are ignored.
 * Returns the same map when nothing changed.
 */
export function applyTaskPatch(map: TaskMap, ops: readonly Operation[]): TaskMap {
  let next: Record<string, Task> | null = null;
  for (const op of ops) {
    if (op.path === "/tasks") {
      if (op.op === "replace" || op.op === "add") {
        const value = (op as { value: unknown }).value;
        next = value && typeof value === "object" ? { ...(value as Record<string, Task>) } : {};
      } else if (op.op === "remove") {
        next = {};
      }
      continue;
    }
    if (!op.path.startsWith("/tasks/")) continue;
    const rest = op.path.slice("/tasks/".length);
    const slash = rest.indexOf("/");
    const id = unescapePointer(slash < 0 ? rest : rest.slice(0, slash));
    if (!id) continue;
    const current: Record<string, Task> = next ?? { ...map };
    next = current;
    if (slash < 0) {
      if (op.op === "remove") delete current[id];
      else if (op.op === "add" || op.op === "replace") current[id] = (op as { value: Task }).value;
      continue;
    }
    const task = current[id];
    if (!task) continue;
    const inner = { ...op, path: rest.slice(slash) } as Operation;
    try {
      current[id] = applyOperation(structuredClone(task), inner, false, true).newDocument;
    } catch {
      // A patch for a field the task lacks leaves the task as it was; the next
      // snapshot puts it right.
    }
  }
  return next ?? map;
}

function unescapePointer(segment: string): string {
  return segment.replace(/~1/g, "/").replace(/~0/g, "~");
}

/** Newest first, as the server orders its snapshot. */
export function sortTasks(tasks: Iterable<Task>): Task[] {
  return [...tasks].sort((a, b) => (a.created_at < b.created_at ? 1 : a.created_at > b.created_at ? -1 : 0));
}

/**
 * The tasks whose chats a frame of the task-list stream tells of: a chat made,
 * changed or deleted ("/entries/..." change events of kind CHAT or DELETED_CHAT).
 * The task records themselves do not change when a start adds a chat.
 */
export function tasksWithChatChanges(ops: readonly Operation[]): string[] {
  const out = new Set<string>();
  for (const op of ops) {
    if (op.op !== "add" || !op.path.startsWith("/entries/")) continue;
    const record = (op as { value?: { record?: { type?: unknown; data?: { task_id?: unknown } } } }).value?.record;
    if (record?.type !== "CHAT" && record?.type !== "DELETED_CHAT") continue;
    const taskId = record.data?.task_id;
    if (typeof taskId === "string" && taskId) out.add(taskId);
  }
  return [...out];
}
