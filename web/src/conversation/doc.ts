import { applyOperation, applyPatch, type Operation } from "fast-json-patch";
import type { LogItem } from "./types";

/** A process's log document: the slots its patches address as "/entries/{index}". */
export interface LogDoc {
  readonly entries: readonly (LogItem | undefined)[];
  /** The stream said it has nothing more to send. */
  readonly finished: boolean;
}

export const emptyDoc: LogDoc = { entries: [], finished: false };

const ENTRY = /^\/entries\/(\d+)(\/.*)?$/;

/**
 * Applies the operations of one or more frames to the document with JSON
 * Patch's array rules ("add" inserts, "remove" shifts the rest down), so a
 * stream that clears and renumbers its entries ends where the server's own
 * document ends. Only the slots an operation names get a new object; every
 * other entry keeps its identity, which lets a memoised row skip its render.
 * Operations the document cannot take (a bad index, a pointer into a missing
 * entry) are skipped: the next connection replays the whole history anyway.
 * Returns the same document when nothing changed.
 */
export function applyConversationPatch(doc: LogDoc, ops: readonly Operation[]): LogDoc {
  let entries: (LogItem | undefined)[] | null = null;
  const writable = () => (entries ??= [...doc.entries]);
  for (const op of ops) {
    if (op.path === "/entries") {
      if (op.op === "add" || op.op === "replace") {
        const value = (op as { value: unknown }).value;
        entries = Array.isArray(value) ? [...(value as LogItem[])] : [];
      } else if (op.op === "remove") {
        entries = [];
      }
      continue;
    }
    const m = ENTRY.exec(op.path);
    if (!m) continue;
    const index = Number(m[1]);
    const rest = m[2];
    const list = writable();
    if (!rest) {
      const value = (op as { value?: unknown }).value as LogItem | undefined;
      if (op.op === "add") {
        if (index <= list.length) list.splice(index, 0, value);
        else list[index] = value;
      } else if (op.op === "replace") {
        list[index] = value;
      } else if (op.op === "remove") {
        if (index < list.length) list.splice(index, 1);
      }
      continue;
    }
    const current = list[index];
    if (!current) continue;
    try {
      list[index] = applyOperation(structuredClone(current), { ...op, path: rest } as Operation, false, true).newDocument;
    } catch {
      // A pointer into a field the entry lacks leaves the entry as it was.
    }
  }
  return entries ? { entries, finished: doc.finished } : doc;
}

export function finishDoc(doc: LogDoc): LogDoc {
  return doc.finished ? doc : { entries: doc.entries, finished: true };
}

/**
 * Applies a frame to a small live document (the process list, a draft),
 * starting from a copy; a frame that does not apply leaves the document as it
 * was. The server writes a replacement of the whole document at the pointer
 * "/", which strictly names the member "" of the root; it is read as the root.
 */
export function applyToDoc<T extends object>(doc: T, ops: readonly Operation[]): T {
  let next = doc;
  try {
    for (const op of ops) {
      if ((op.path === "/" || op.path === "") && (op.op === "replace" || op.op === "add")) {
        next = structuredClone((op as { value: T }).value);
        continue;
      }
      next = applyPatch(next === doc ? structuredClone(doc) : next, [op], false, true).newDocument;
    }
    return next;
  } catch {
    return doc;
  }
}
