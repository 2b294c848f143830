import { useEffect, useMemo, useRef } from "react";
import { applyPatch, type Operation } from "fast-json-patch";
import { streams } from "../api/endpoints";
import type { ExecutionProcess, FollowUpDraft } from "../api/types";
import { applyToDoc } from "../conversation/doc";
import { applyApprovalPatch, type ApprovalMap } from "./approvals";
import { applyTaskPatch, tasksWithChatChanges, type TaskMap } from "./taskMap";
import { useLiveDocument, type DocumentKind } from "./useLiveDocument";

// The live documents of the page, each read one way wherever it is shown.

// Views that follow a task's chats, by task id: the task-list streams tell of every
// chat made or removed, which the task records themselves do not show.
const chatWatchers = new Map<string, Set<() => void>>();

const taskList: DocumentKind<TaskMap> = {
  transport: "ws",
  empty: {},
  apply: applyTaskPatch,
  observe: (ops) => {
    for (const taskId of tasksWithChatChanges(ops)) for (const watcher of chatWatchers.get(taskId) ?? []) watcher();
  },
};

/** Calls `changed` whenever a chat of the task is made, changed or removed, while the project's task list is live. */
export function useChatChanges(projectId: string | undefined, taskId: string, changed: () => void): void {
  useProjectTasks(projectId);
  const latest = useRef(changed);
  latest.current = changed;
  useEffect(() => {
    const watcher = () => latest.current();
    let set = chatWatchers.get(taskId);
    if (!set) chatWatchers.set(taskId, (set = new Set()));
    set.add(watcher);
    return () => {
      set.delete(watcher);
      if (!set.size) chatWatchers.delete(taskId);
    };
  }, [taskId]);
}

/** The live task map of one project: every connection starts with a snapshot that replaces the map. */
export function useProjectTasks(projectId: string | undefined): { tasks: TaskMap; loaded: boolean } {
  const live = useLiveDocument(projectId ? streams.projectTasks(projectId) : null, taskList);
  return { tasks: live.doc, loaded: live.loaded };
}

/** Every task of every project. */
export function useAllTasks(): TaskMap {
  return useLiveDocument(streams.allTasks(), taskList).doc;
}

const approvalList: DocumentKind<ApprovalMap> = { transport: "ws", empty: {}, apply: applyApprovalPatch };

/** The tool uses waiting for the user, in every project: the approvals alone, never the conversations they sit in. */
export function usePendingApprovals(): ApprovalMap {
  return useLiveDocument(streams.approvals(), approvalList).doc;
}

export interface ProcessDoc {
  execution_processes: Record<string, ExecutionProcess>;
}

/**
 * Applies one patch of the process-list stream. Only operations on the process
 * map count; the change events the stream forwards beside them are left out.
 * Gives a new document when something changed, the same one otherwise.
 */
export function applyProcessOps(doc: ProcessDoc, ops: unknown): ProcessDoc {
  if (!Array.isArray(ops)) return doc;
  const own = (ops as Operation[]).filter(
    (op) => op && typeof op.path === "string" && (op.path === "/execution_processes" || op.path.startsWith("/execution_processes/")),
  );
  if (!own.length) return doc;
  const next: ProcessDoc = { execution_processes: { ...doc.execution_processes } };
  for (const op of own) {
    try {
      applyPatch(next, [op], false, true);
    } catch {
      // A removal of a process this list never had, for one.
    }
  }
  return next;
}

export function sortedProcesses(doc: ProcessDoc): ExecutionProcess[] {
  return Object.values(doc.execution_processes).sort((a, b) => (a.created_at < b.created_at ? -1 : a.created_at > b.created_at ? 1 : 0));
}

const processList: DocumentKind<ProcessDoc> = { transport: "sse", empty: { execution_processes: {} }, apply: applyProcessOps };

/** A chat's execution processes, live, oldest first. */
export function useProcesses(chatId: string | undefined): { processes: ExecutionProcess[]; loaded: boolean; error: unknown } {
  const live = useLiveDocument(chatId ? streams.processes(chatId) : null, processList);
  const processes = useMemo(() => sortedProcesses(live.doc), [live.doc]);
  return { processes, loaded: live.loaded, error: live.error };
}

const draftDoc: DocumentKind<{ follow_up_draft?: FollowUpDraft }> = { transport: "ws", empty: {}, apply: applyToDoc };

/** A chat's follow-up draft as the draft stream shows it: every save, queue and send, from any window. */
export function useDraft(chatId: string | undefined): FollowUpDraft | null {
  return useLiveDocument(chatId ? streams.draft(chatId) : null, draftDoc).doc.follow_up_draft ?? null;
}
