import { applyOperation, applyPatch, type Operation } from "fast-json-patch";
import type { LogItem } from "./types";

/** A process's log document: the slots its patches address as "/entries/{index}". */
export interface LogDoc {
  readonly entries: readonly (LogItem | undefined)[];
  /** The stream said it has nothing more to send. */
  readonly finished: boolean;
  /**
   * A patch named an entry the document does not have: what came before it
   * did not all arrive, so the document has holes. It is to be read again
   * from the start of its stream, never shown as it is.
   */
  readonly broken?: boolean;
}

export const emptyDoc: LogDoc = { entries: [], finished: false };

const ENTRY = /^\/entries\/(\d+)(\/.*)?$/;

/**
 * Applies the operations of one or more frames to the document with JSON
 * Patch's array rules ("add" inserts, "remove" shifts the rest down), so a
 * stream that clears and renumbers its entries ends where the server's own
 * document ends. Only the slots an operation names get a new object; every
 * other entry keeps its identity, which lets a memoised row skip its render.
 * An operation on an entry the document lacks (an add past its end, a
 * replacement, removal or change of a missing entry) means that patches were
 * lost on the way: it is not applied, and the document comes back `broken`
 * for its reader to read the stream again from its start. Other operations
 * the document cannot take (an index that is no number, a pointer into a
 * field an entry lacks) are skipped. Returns the same document when nothing
 * changed.
 */
export function applyConversationPatch(doc: LogDoc, ops: readonly Operation[]): LogDoc {
  let entries: (LogItem | undefined)[] | null = null;
  let broken = doc.broken === true;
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
        else broken = true;
      } else if (op.op === "replace") {
        if (index < list.length) list[index] = value;
        else broken = true;
      } else if (op.op === "remove") {
        if (index < list.length) list.splice(index, 1);
        else broken = true;
      }
      continue;
    }
    const current = list[index];
    if (!current) {
      broken = true;
      continue;
    }
    try {
      list[index] = applyOperation(structuredClone(current), { ...op, path: rest } as Operation, false, true).newDocument;
    } catch {
      // A pointer into a field the entry lacks leaves the entry as it was.
    }
  }
  if (broken && !doc.broken) return { entries: entries ?? doc.entries, finished: doc.finished, broken };
  return entries ? { entries, finished: doc.finished, ...(broken ? { broken } : {}) } : doc;
}

export function finishDoc(doc: LogDoc): LogDoc {
  return doc.finished ? doc : { ...doc, finished: true };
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
