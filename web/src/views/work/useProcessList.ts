import { useEffect, useState } from "react";
import { applyPatch, type Operation } from "fast-json-patch";
import { backoffDelay } from "../../live/backoff";
import { registerStream } from "../../live/connection";
import type { ExecutionProcess } from "./model";
import { readSse } from "./sse";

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

/** The chat's execution processes, live; each new connection starts from the server's snapshot. */
export function useProcessList(chatId: string | undefined): { list: ExecutionProcess[]; loaded: boolean; error: unknown } {
  const [state, setState] = useState<{ doc: ProcessDoc; loaded: boolean; error: unknown }>({
    doc: { execution_processes: {} },
    loaded: false,
    error: null,
  });
  useEffect(() => {
    setState({ doc: { execution_processes: {} }, loaded: false, error: null });
    if (!chatId) return;
    const link = registerStream();
    let controller = new AbortController();
    let timer: ReturnType<typeof setTimeout> | undefined;
    let attempt = 0;
    let closed = false;
    const open = () => {
      controller = new AbortController();
      const signal = controller.signal;
      link.set(attempt === 0 ? "connecting" : "offline");
      const url = `/api/execution-processes/stream?chat_id=${encodeURIComponent(chatId)}`;
      readSse(
        url,
        (event) => {
          if (event.event !== "json_patch") return;
          let ops: unknown;
          try {
            ops = JSON.parse(event.data);
          } catch {
            return;
          }
          const snapshot = Array.isArray(ops) && ops.some((op: Operation) => op?.path === "/execution_processes");
          if (snapshot) {
            attempt = 0;
            link.set("online");
          }
          setState((s) => {
            const doc = applyProcessOps(s.doc, ops);
            return doc === s.doc && (s.loaded || !snapshot) ? s : { doc, loaded: s.loaded || snapshot, error: null };
          });
        },
        signal,
      ).then(
        () => retry(null),
        (error: unknown) => retry(error),
      );
    };
    const retry = (error: unknown) => {
      if (closed) return;
      link.set("offline");
      if (error) setState((s) => ({ ...s, error }));
      timer = setTimeout(open, backoffDelay(attempt++));
    };
    open();
    return () => {
      closed = true;
      clearTimeout(timer);
      controller.abort();
      link.dispose();
    };
  }, [chatId]);
  return { list: sortedProcesses(state.doc), loaded: state.loaded, error: state.error };
}
