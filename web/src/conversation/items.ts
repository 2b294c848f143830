import type { LogDoc } from "./doc";
import type { ExecutionProcess, ExecutorActionStep, NormalizedEntry } from "./types";

/** What one row of the conversation shows. */
export type Item =
  | { kind: "prompt"; key: string; processId: string; text: string }
  | { kind: "entry"; key: string; processId: string; index: number; entry: NormalizedEntry }
  | { kind: "group"; key: string; processId: string; action: "file_read" | "search"; entries: NormalizedEntry[] }
  | { kind: "working"; key: string; processId: string }
  | { kind: "ended"; key: string; processId: string; status: ExecutionProcess["status"]; exitCode: number | null };

/** The prompt the user typed for a coding-agent turn; agents do not echo it back. */
export function promptOf(action: ExecutorActionStep | null): string | null {
  const typ = action?.typ;
  if (!typ) return null;
  if (typ.type !== "CodingAgentInitialRequest" && typ.type !== "CodingAgentFollowUpRequest") return null;
  return typeof typ.prompt === "string" && typ.prompt.trim() ? typ.prompt : null;
}

function groupable(entry: NormalizedEntry): "file_read" | "search" | null {
  const t = entry.entry_type;
  if (t.type !== "tool_use") return null;
  if (t.status.status !== "success" && t.status.status !== "created") return null;
  const a = t.action_type.action;
  return a === "file_read" || a === "search" ? a : null;
}

/**
 * The rows of a chat's conversation: for each coding-agent turn, oldest first,
 * the user's prompt, then its entries. Runs of two or more reads (or searches)
 * in a row fold into one row; a pending approval never folds, since it waits
 * for an answer. Loading markers are dropped, and a turn still running ends
 * with a "working" row. Rows keep keys derived from process and entry index,
 * so a patch to one entry changes one row.
 */
export function buildItems(processes: readonly ExecutionProcess[], docs: ReadonlyMap<string, LogDoc>): Item[] {
  const items: Item[] = [];
  for (const p of processes) {
    if (p.run_reason !== "codingagent" || p.dropped) continue;
    const prompt = promptOf(p.executor_action);
    if (prompt) items.push({ kind: "prompt", key: `${p.id}:prompt`, processId: p.id, text: prompt });
    const doc = docs.get(p.id);
    const entries = doc?.entries ?? [];
    let run: { action: "file_read" | "search"; start: number; entries: NormalizedEntry[] } | null = null;
    const flush = () => {
      if (!run) return;
      if (run.entries.length === 1) {
        items.push({ kind: "entry", key: `${p.id}:${run.start}`, processId: p.id, index: run.start, entry: run.entries[0]! });
      } else {
        items.push({ kind: "group", key: `${p.id}:g${run.start}`, processId: p.id, action: run.action, entries: run.entries });
      }
      run = null;
    };
    for (let i = 0; i < entries.length; i++) {
      const slot = entries[i];
      if (!slot || slot.type !== "NORMALIZED_ENTRY") continue;
      const entry = slot.content;
      if (entry.entry_type.type === "loading") continue;
      const g = groupable(entry);
      if (g && run && run.action === g) {
        run.entries.push(entry);
        continue;
      }
      flush();
      if (g) {
        run = { action: g, start: i, entries: [entry] };
        continue;
      }
      items.push({ kind: "entry", key: `${p.id}:${i}`, processId: p.id, index: i, entry });
    }
    flush();
    if (p.status === "running") items.push({ kind: "working", key: `${p.id}:working`, processId: p.id });
    else if (p.status !== "completed") items.push({ kind: "ended", key: `${p.id}:end`, processId: p.id, status: p.status, exitCode: p.exit_code });
  }
  return items;
}

/** Every tool use waiting for an answer, with the process that asked. */
export function pendingApprovals(docs: ReadonlyMap<string, LogDoc>): { processId: string; entry: NormalizedEntry; approvalId: string; timeoutAt: string }[] {
  const out: { processId: string; entry: NormalizedEntry; approvalId: string; timeoutAt: string }[] = [];
  for (const [processId, doc] of docs) {
    for (const slot of doc.entries) {
      if (!slot || slot.type !== "NORMALIZED_ENTRY") continue;
      const t = slot.content.entry_type;
      if (t.type === "tool_use" && t.status.status === "pending_approval") {
        out.push({ processId, entry: slot.content, approvalId: t.status.approval_id, timeoutAt: t.status.timeout_at });
      }
    }
  }
  return out;
}
