import type { Operation } from "fast-json-patch";
import { wsUrl } from "../api";
import { backoffDelay } from "../live/backoff";
import { applyConversationPatch, emptyDoc, finishDoc, readFrame, type LogDoc } from "./doc";

type Schedule = (flush: () => void, delay: number) => void;

const FRAME = 16;
const BURST = 64;
const MAX_GAP = 256;

// A timer rather than an animation frame: a pending frame request makes the
// browser favour rendering over the socket's messages, one message a frame.
const nextFrame: Schedule = (flush, delay) => setTimeout(flush, delay);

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
    this.schedule(() => this.flush(), this.gap);
  }

  private finishOnFlush = new Set<string>();
  /** Milliseconds to the next flush: short while frames trickle in, growing during a burst. */
  private gap = FRAME;

  /** Applies everything received since the last flush. */
  flush(): void {
    this.scheduled = false;
    // Laying out the rows costs time in proportion to the conversation's
    // length, so a burst (a replay, a fast stream) is taken in fewer, larger
    // batches the longer it lasts; a trickle is shown frame by frame.
    let batch = 0;
    for (const feed of this.feeds.values()) batch += feed.pending.length;
    this.gap = batch >= BURST ? Math.min(MAX_GAP, this.gap * 2) : FRAME;
    let changed = false;
    for (const [id, feed] of this.feeds) {
      if (!feed.pending.length) continue;
      // One pass over everything that arrived: the entries are copied once per frame, not once per patch.
      let doc = applyConversationPatch(this.docs.get(id) ?? emptyDoc, feed.pending.length === 1 ? feed.pending[0]! : feed.pending.flat());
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
