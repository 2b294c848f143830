import type { LogDoc } from "./doc";
import type { ExecutionProcess, ExecutorActionStep } from "../api/types";
import type { NormalizedEntry } from "./types";

/** What one row of the conversation shows. */
export type Item =
  | { kind: "prompt"; key: string; processId: string; text: string }
  | { kind: "entry"; key: string; processId: string; index: number; entry: NormalizedEntry }
  | { kind: "group"; key: string; processId: string; index: number; action: "file_read" | "search"; entries: NormalizedEntry[] }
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

/** The first entry index an entry row or a folded run covers. */
const startOf = (item: Item) => (item.kind === "entry" || item.kind === "group" ? item.index : -1);

/**
 * The entry rows of one turn, from entry `from` on, appended to `out`. The
 * fold state is empty at every row's start, so rows can be rebuilt from any
 * row's first entry and come out as a build from the beginning would.
 */
function entryRows(processId: string, entries: LogDoc["entries"], from: number, out: Item[]): Item[] {
  let run: { action: "file_read" | "search"; start: number; entries: NormalizedEntry[] } | null = null;
  const flush = () => {
    if (!run) return;
    if (run.entries.length === 1) {
      out.push({ kind: "entry", key: `${processId}:${run.start}`, processId, index: run.start, entry: run.entries[0]! });
    } else {
      out.push({ kind: "group", key: `${processId}:g${run.start}`, processId, index: run.start, action: run.action, entries: run.entries });
    }
    run = null;
  };
  for (let i = from; i < entries.length; i++) {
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
    out.push({ kind: "entry", key: `${processId}:${i}`, processId, index: i, entry });
  }
  flush();
  return out;
}

interface TurnRows {
  entries: LogDoc["entries"];
  body: Item[];
  prompt: Item | null;
  tail: Item | null;
}

/**
 * The rows of a turn given its rows for an earlier version of its document.
 * A patch keeps the object of every entry it does not name, so the first
 * entry whose object changed marks where the rows may differ: the rows before
 * the one holding that entry are kept, objects and all, and only the rest is
 * built again. Appending to a long turn costs the new rows, not the turn.
 */
function turnBody(processId: string, entries: LogDoc["entries"], previous: TurnRows | undefined): Item[] {
  if (!previous) return entryRows(processId, entries, 0, []);
  if (previous.entries === entries) return previous.body;
  const old = previous.entries;
  const n = Math.min(old.length, entries.length);
  let changed = 0;
  while (changed < n && old[changed] === entries[changed]) changed++;
  if (changed === old.length && changed === entries.length) return previous.body;
  // The last row that starts before the first changed entry is rebuilt too
  // when it is a read or search, which may take in the entries after it.
  const body = previous.body;
  let lo = 0;
  let hi = body.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (startOf(body[mid]!) < changed) lo = mid + 1;
    else hi = mid;
  }
  const last = lo > 0 ? body[lo - 1]! : null;
  const keep = last && (last.kind === "group" || (last.kind === "entry" && groupable(last.entry))) ? lo - 1 : lo;
  const from = keep < body.length ? startOf(body[keep]!) : changed;
  return entryRows(processId, entries, Math.min(from, changed), body.slice(0, keep));
}

function promptRow(p: ExecutionProcess, previous: Item | null): Item | null {
  const text = promptOf(p.executor_action);
  if (!text) return null;
  if (previous?.kind === "prompt" && previous.text === text) return previous;
  return { kind: "prompt", key: `${p.id}:prompt`, processId: p.id, text };
}

function tailRow(p: ExecutionProcess, previous: Item | null): Item | null {
  if (p.status === "running") return previous?.kind === "working" ? previous : { kind: "working", key: `${p.id}:working`, processId: p.id };
  if (p.status === "completed") return null;
  if (previous?.kind === "ended" && previous.status === p.status && previous.exitCode === p.exit_code) return previous;
  return { kind: "ended", key: `${p.id}:end`, processId: p.id, status: p.status, exitCode: p.exit_code };
}

/**
 * The rows of a chat's conversation: for each coding-agent turn, oldest first,
 * the user's prompt, then its entries. Runs of two or more reads (or searches)
 * in a row fold into one row; a pending approval never folds, since it waits
 * for an answer. Loading markers are dropped, and a turn still running ends
 * with a "working" row. Rows keep keys derived from process and entry index,
 * so a patch to one entry changes one row.
 *
 * Built again for every batch of patches, so it remembers the previous rows:
 * a row whose entries did not change is the same object as before (a memoised
 * row skips its render), and an unchanged conversation gives the same list.
 */
export class ItemBuilder {
  private turns = new Map<string, TurnRows>();
  private items: Item[] = [];

  build(processes: readonly ExecutionProcess[], docs: ReadonlyMap<string, LogDoc>): Item[] {
    const turns = new Map<string, TurnRows>();
    const before = this.turns.keys();
    const parts: Item[][] = [];
    // The list stays the same object while every turn, in the same order, kept its rows.
    let same = true;
    for (const p of processes) {
      if (p.run_reason !== "codingagent" || p.dropped) continue;
      const previous = this.turns.get(p.id);
      const entries = docs.get(p.id)?.entries ?? [];
      const turn: TurnRows = {
        entries,
        body: turnBody(p.id, entries, previous),
        prompt: promptRow(p, previous?.prompt ?? null),
        tail: tailRow(p, previous?.tail ?? null),
      };
      turns.set(p.id, turn);
      same &&= before.next().value === p.id && turn.body === previous!.body && turn.prompt === previous!.prompt && turn.tail === previous!.tail;
      if (turn.prompt) parts.push([turn.prompt]);
      parts.push(turn.body);
      if (turn.tail) parts.push([turn.tail]);
    }
    same &&= turns.size === this.turns.size;
    this.turns = turns;
    if (!same) this.items = ([] as Item[]).concat(...parts);
    return this.items;
  }
}

/** The rows of a chat's conversation, built from nothing (see `ItemBuilder`). */
export function buildItems(processes: readonly ExecutionProcess[], docs: ReadonlyMap<string, LogDoc>): Item[] {
  return new ItemBuilder().build(processes, docs);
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
