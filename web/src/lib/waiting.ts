import type { Task } from "../api/types";

/**
 * What a task waits for the user to do, from its count of plan steps that need
 * action. A step needs action while its chat's run waits for a tool-use
 * approval, and after the run until the work is looked at; a task that is done
 * or cancelled waits for nothing.
 */
export function waitingOf(task: Pick<Task, "status" | "actions_required_count" | "has_in_progress_chat">): { kind: "approval" | "review"; count: number } | null {
  const count = task.actions_required_count ?? 0;
  if (count <= 0 || task.status === "done" || task.status === "cancelled") return null;
  return { kind: task.has_in_progress_chat ? "approval" : "review", count };
}
