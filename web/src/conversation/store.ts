import type { Operation } from "fast-json-patch";
import { wsUrl } from "../api";
import { backoffDelay } from "../live/backoff";
import { applyConversationPatch, emptyDoc, finishDoc, readFrame, type LogDoc } from "./doc";

type Schedule = (flush: () => void) => void;

const nextFrame: Schedule = (flush) => {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(flush);
  else setTimeout(flush, 16);
};

interface Feed {
  socket: WebSocket | null;
  timer: ReturnType<typeof setTimeout> | undefined;
  attempt: number;
  /** Operations received since the last flush, applied together once per frame. */
  pending: Operation[][];
  /** A reconnection replays the whole history into a fresh document. */
  fresh: boolean;
  finished: boolean;
}

/**
 * The normalized logs of a chat's processes, one socket per process. Each
 * socket replays the process's whole history and then follows it, so a page
 * opened mid-turn sees everything so far. Frames are applied once per
 * animation frame, however many arrive, so a fast stream costs one render per
 * frame. A socket that closes before its "finished" frame reconnects with
 * back-off and rebuilds that process's document from the replay.
 */
export class ConversationStore {
  private docs = new Map<string, LogDoc>();
  private feeds = new Map<string, Feed>();
  private listeners = new Set<() => void>();
  private scheduled = false;
  private snapshot: ReadonlyMap<string, LogDoc> = new Map();

  constructor(
    private readonly open: (processId: string) => WebSocket = (id) => new WebSocket(wsUrl(`/api/execution-processes/${id}/normalized-logs/ws`)),
    private readonly schedule: Schedule = nextFrame,
  ) {}

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = () => this.snapshot;

  /** Follows exactly these processes: new ones connect, others are closed and forgotten. */
  watch(processIds: readonly string[]): void {
    const wanted = new Set(processIds);
    for (const [id, feed] of this.feeds) {
      if (wanted.has(id)) continue;
      this.close(feed);
      this.feeds.delete(id);
      this.docs.delete(id);
    }
    for (const id of processIds) if (!this.feeds.has(id)) this.connect(id);
    this.publish();
  }

  dispose(): void {
    for (const feed of this.feeds.values()) this.close(feed);
    this.feeds.clear();
  }

  private close(feed: Feed) {
    feed.finished = true;
    clearTimeout(feed.timer);
    feed.socket?.close();
  }

  private connect(id: string) {
    const feed: Feed = { socket: null, timer: undefined, attempt: 0, pending: [], fresh: false, finished: false };
    this.feeds.set(id, feed);
    const open = () => {
      const ws = this.open(id);
      feed.socket = ws;
      feed.fresh = this.docs.has(id);
      ws.onmessage = (event) => {
        if (typeof event.data !== "string") return;
        const frame = readFrame(event.data);
        if (!frame) return;
        feed.attempt = 0;
        if (frame.kind === "finished") {
          feed.finished = true;
          this.enqueue(id, feed, null);
          ws.close();
          return;
        }
        this.enqueue(id, feed, frame.ops);
      };
      ws.onclose = () => {
        if (feed.finished || this.feeds.get(id) !== feed) return;
        feed.timer = setTimeout(open, backoffDelay(feed.attempt++));
      };
    };
    open();
  }

  private enqueue(id: string, feed: Feed, ops: Operation[] | null) {
    if (feed.fresh) {
      feed.fresh = false;
      feed.pending = [];
      this.docs.set(id, emptyDoc);
    }
    if (ops) feed.pending.push(ops);
    else feed.pending.push([]);
    if (!ops) this.finishOnFlush.add(id);
    if (this.scheduled) return;
    this.scheduled = true;
    this.schedule(() => this.flush());
  }

  private finishOnFlush = new Set<string>();

  /** Applies everything received since the last frame. */
  flush(): void {
    this.scheduled = false;
    let changed = false;
    for (const [id, feed] of this.feeds) {
      if (!feed.pending.length) continue;
      let doc = this.docs.get(id) ?? emptyDoc;
      for (const ops of feed.pending) doc = applyConversationPatch(doc, ops);
      feed.pending = [];
      if (this.finishOnFlush.delete(id)) doc = finishDoc(doc);
      if (doc !== this.docs.get(id)) {
        this.docs.set(id, doc);
        changed = true;
      }
    }
    if (changed) this.publish();
  }

  private publish() {
    this.snapshot = new Map(this.docs);
    for (const l of this.listeners) l();
  }
}
