import { useCallback, useSyncExternalStore } from "react";
import type { Operation } from "fast-json-patch";
import { readFrame, readSseFrame } from "./frames";
import { openLive, type LiveStream, type Transport } from "./stream";

/** How one kind of live document is read. */
export interface DocumentKind<D> {
  transport: Transport;
  /** The document before the first snapshot. */
  empty: D;
  /** Applies one frame's operations; gives the same document when nothing changed. */
  apply(doc: D, ops: readonly Operation[]): D;
  /** Told of every frame's operations once per connection, whatever they change of the document. */
  observe?(ops: readonly Operation[]): void;
}

export interface LiveDocument<D> {
  doc: D;
  /** The snapshot of some connection has come. */
  loaded: boolean;
  /** The server's refusal, until a connection opens again. */
  error: unknown;
}

interface Shared<D> {
  state: LiveDocument<D>;
  listeners: Set<() => void>;
  stream: LiveStream | null;
  closing: ReturnType<typeof setTimeout> | undefined;
}

// One connection and one document per stream, however many views show it: a
// patch reaches every view of the same resource at once, and the indicator
// counts the stream once.
const shared = new Map<string, Shared<unknown>>();

function start<D>(url: string, kind: DocumentKind<D>): Shared<D> {
  const entry: Shared<D> = { state: { doc: kind.empty, loaded: false, error: null }, listeners: new Set(), stream: null, closing: undefined };
  const set = (next: LiveDocument<D>) => {
    if (next === entry.state) return;
    entry.state = next;
    for (const l of entry.listeners) l();
  };
  // Every connection begins with a snapshot: its first frame starts again from
  // the empty document, so a reconnection drops what was removed meanwhile.
  let fresh = true;
  entry.stream = openLive({
    url,
    transport: kind.transport,
    onOpen: () => {
      fresh = true;
      if (entry.state.error) set({ ...entry.state, error: null });
    },
    onRefused: (error) => set({ ...entry.state, error }),
    onMessage: (data, event) => {
      const frame = kind.transport === "ws" ? readFrame(data) : readSseFrame(event, data);
      if (!frame) return;
      if (frame.kind === "finished") {
        entry.stream?.close();
        return;
      }
      kind.observe?.(frame.ops);
      const base = fresh ? kind.empty : entry.state.doc;
      fresh = false;
      const doc = kind.apply(base, frame.ops);
      if (doc === entry.state.doc && entry.state.loaded) return;
      set({ doc, loaded: true, error: null });
    },
  });
  return entry;
}

function acquire<D>(url: string, kind: DocumentKind<D>, listener: () => void): () => void {
  let entry = shared.get(url) as Shared<D> | undefined;
  if (!entry) {
    entry = start(url, kind);
    shared.set(url, entry as Shared<unknown>);
  }
  clearTimeout(entry.closing);
  entry.listeners.add(listener);
  const own = entry;
  return () => {
    own.listeners.delete(listener);
    if (own.listeners.size) return;
    // A view that unmounts and mounts again in one commit keeps the connection.
    own.closing = setTimeout(() => {
      if (own.listeners.size || shared.get(url) !== own) return;
      shared.delete(url);
      own.stream?.close();
    }, 0);
  };
}

/**
 * A live document: the stream's snapshot, then its patches, kept while any
 * view shows it. Reconnects with back-off and reports to the connection
 * indicator (`openLive`). `url` null: no stream, the empty document.
 */
export function useLiveDocument<D>(url: string | null, kind: DocumentKind<D>): LiveDocument<D> {
  const subscribe = useCallback((listener: () => void) => (url ? acquire(url, kind, listener) : () => {}), [url, kind]);
  const snapshot = useCallback(() => (url ? ((shared.get(url) as Shared<D> | undefined)?.state ?? idle(kind)) : idle(kind)), [url, kind]);
  return useSyncExternalStore(subscribe, snapshot);
}

const idles = new WeakMap<object, LiveDocument<unknown>>();
function idle<D>(kind: DocumentKind<D>): LiveDocument<D> {
  let value = idles.get(kind) as LiveDocument<D> | undefined;
  if (!value) {
    value = { doc: kind.empty, loaded: false, error: null };
    idles.set(kind, value);
  }
  return value;
}
