import type { Operation } from "fast-json-patch";

/** One tool use waiting for the user, as the pending-approvals stream tells it. */
export interface PendingApproval {
  id: string;
  execution_process_id: string;
  /** Null when the server could not read the run's task. */
  task_id: string | null;
  task_title: string | null;
  tool_name: string;
  content: string;
  created_at: string;
  timeout_at: string;
}

export type ApprovalMap = Readonly<Record<string, PendingApproval>>;

const PREFIX = "/approvals/";

/**
 * Applies one frame of the pending-approvals stream. The snapshot replaces the
 * whole view ("/" with {"approvals": ...}); "add" and "remove" at
 * "/approvals/{id}" come and go one approval at a time. A removal of an
 * approval the map does not hold (answered just before the snapshot was read)
 * changes nothing. Returns the same map when nothing changed.
 */
export function applyApprovalPatch(map: ApprovalMap, ops: readonly Operation[]): ApprovalMap {
  let next: Record<string, PendingApproval> | null = null;
  for (const op of ops) {
    if (op.path === "/" || op.path === "" || op.path === "/approvals") {
      if (op.op !== "replace" && op.op !== "add") continue;
      const value = (op as { value: unknown }).value as Record<string, unknown> | null;
      const all = op.path === "/approvals" ? value : (value?.approvals as Record<string, unknown> | undefined);
      next = all && typeof all === "object" ? { ...(all as Record<string, PendingApproval>) } : {};
      continue;
    }
    if (!op.path.startsWith(PREFIX)) continue;
    const id = op.path.slice(PREFIX.length);
    if (!id || id.includes("/")) continue;
    if (op.op === "remove") {
      if (!((next ?? map) as Record<string, PendingApproval>)[id]) continue;
      next ??= { ...map };
      delete next[id];
    } else if (op.op === "add" || op.op === "replace") {
      next ??= { ...map };
      next[id] = (op as { value: PendingApproval }).value;
    }
  }
  return next ?? map;
}

/** Oldest request first: the one that has waited longest leads the list. */
export function sortApprovals(map: ApprovalMap): PendingApproval[] {
  return Object.values(map).sort((a, b) => (a.created_at < b.created_at ? -1 : a.created_at > b.created_at ? 1 : a.id < b.id ? -1 : 1));
}
