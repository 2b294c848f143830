import type { Operation } from "fast-json-patch";
import { processes, streams } from "../api/endpoints";
import { backoffDelay } from "../live/backoff";
import { frameOf, readFrame } from "../live/frames";
import { openLive, type LiveStream } from "../live/stream";
import { applyConversationPatch, emptyDoc, finishDoc, type LogDoc } from "./doc";

type Schedule = (flush: () => void, delay: number) => void;
/** The whole conversation of an ended process: the messages its socket would send, one per frame. */
type ReadWhole = (processId: string) => Promise<readonly unknown[]>;

const FRAME = 16;
/**
 * Patch operations in one period that make it a burst (a replay, a fast stream)
 * rather than a trickle. Operations, not frames: a replay comes with many
 * operations to a frame.
 */
const BURST = 64;
/** The longest a burst is held back before what has arrived is shown anyway. */
const MAX_HOLD = 300;
/** A burst counts as over once no frame has come for this long. */
const QUIET = 4;

// A timer rather than an animation frame: a pending frame request makes the
// browser favour rendering over the socket's messages, one message a frame.
const nextFrame: Schedule = (flush, delay) => setTimeout(flush, delay);

/** Replays in a row that still left a document with holes; then it is shown as it is. */
const MAX_RESTARTS = 3;

interface Feed {
  stream: LiveStream | null;
  /** Closes the socket and opens a new one, which replays the whole history. */
  restart(): void;
  /** Restarts since the document was last whole. */
  restarts: number;
  /** Operations received since the last flush, applied together once per frame. */
  pending: Operation[][];
  /** A reconnection replays the whole history into a fresh document. */
  fresh: boolean;
  finished: boolean;
}

/**
 * The normalized logs of a chat's processes, one socket per process. Each
 * socket replays the process's whole history and then follows it, so a page
 * opened mid-turn sees everything so far. Frames are applied together once
 * per frame period, however many arrive, and a burst is held back until it
 * ends (see `tick`), so a fast stream costs one render per frame and a replay
 * about one in all. A socket that closes before its "finished" frame reconnects
 * (`openLive`) and rebuilds that process's document from the replay; so does one
 * whose patches leave the document with holes (`LogDoc.broken`): the last whole
 * document stays shown until the replay is in. After `MAX_RESTARTS` replays in a
 * row that break again, the broken document is shown as it is.
 *
 * A process known to have ended is read in one piece instead (`ReadWhole`): a
 * long conversation then costs one answer rather than a frame per entry. When
 * that answer fails or lacks its end marker, the socket is opened as for any
 * other process: so is a conversation too long for one answer, which the
 * server refuses (413) for the socket to stream.
 */
export class ConversationStore {
  private docs = new Map<string, LogDoc>();
  private feeds = new Map<string, Feed>();
  private listeners = new Set<() => void>();
  private scheduled = false;
  private snapshot: ReadonlyMap<string, LogDoc> = new Map();

  constructor(
    /** Opens a socket for a stream's path; unset, a real one. */
    private readonly createSocket: ((path: string) => WebSocket) | undefined = undefined,
    private readonly schedule: Schedule = nextFrame,
    private readonly now: () => number = () => performance.now(),
    private readonly readWhole: ReadWhole = processes.normalizedLogs,
  ) {}

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = () => this.snapshot;

  /**
   * Follows exactly these processes: new ones connect, others are closed and
   * forgotten. Those in `ended` are read whole when they first come.
   */
  watch(processIds: readonly string[], ended: ReadonlySet<string> = new Set()): void {
    const wanted = new Set(processIds);
    for (const [id, feed] of this.feeds) {
      if (wanted.has(id)) continue;
      this.close(feed);
      this.feeds.delete(id);
      this.docs.delete(id);
    }
    for (const id of processIds) if (!this.feeds.has(id)) this.connect(id, ended.has(id));
    this.publish();
  }

  dispose(): void {
    for (const feed of this.feeds.values()) this.close(feed);
    this.feeds.clear();
  }

  private close(feed: Feed) {
    feed.finished = true;
    feed.stream?.close();
  }

  private connect(id: string, ended: boolean) {
    const feed: Feed = { stream: null, restart: () => {}, restarts: 0, pending: [], fresh: false, finished: false };
    this.feeds.set(id, feed);
    const open = () => {
      feed.stream = openLive({
        url: streams.normalizedLogs(id),
        transport: "ws",
        createSocket: this.createSocket,
        onOpen: () => {
          feed.fresh = this.docs.has(id);
        },
        onMessage: (data) => {
          const frame = readFrame(data);
          if (!frame) return;
          if (frame.kind === "finished") {
            feed.finished = true;
            this.enqueue(id, feed, null);
            feed.stream?.close();
            return;
          }
          this.enqueue(id, feed, frame.ops);
        },
      });
    };
    feed.restart = () => {
      feed.stream?.close();
      feed.finished = false;
      feed.fresh = true;
      open();
    };
    if (!ended) {
      open();
      return;
    }
    const current = () => this.feeds.get(id) === feed && !feed.finished;
    this.readWhole(id).then(
      (messages) => {
        if (!current()) return;
        const frames = messages.map(frameOf);
        if (frames[frames.length - 1]?.kind !== "finished") {
          open();
          return;
        }
        const ops: Operation[] = [];
        for (const frame of frames) if (frame?.kind === "patch") for (const op of frame.ops) ops.push(op);
        const whole = applyConversationPatch(this.docs.get(id) ?? emptyDoc, ops);
        if (whole.broken) {
          open();
          return;
        }
        // Shown at once: nothing else of this conversation is coming.
        feed.finished = true;
        this.docs.set(id, finishDoc(whole));
        this.publish();
      },
      () => {
        if (current()) open();
      },
    );
  }

  private enqueue(id: string, feed: Feed, ops: Operation[] | null) {
    if (feed.fresh) {
      feed.fresh = false;
      feed.pending = [];
      this.docs.set(id, emptyDoc);
    }
    feed.pending.push(ops ?? []);
    if (!ops) this.finishOnFlush.add(id);
    this.arrived += Math.max(1, ops?.length ?? 0);
    this.lastArrival = this.now();
    if (this.scheduled) return;
    this.scheduled = true;
    this.schedule(() => this.tick(), FRAME);
  }

  private finishOnFlush = new Set<string>();
  /** Operations received since the last tick, and when the latest frame came. */
  private arrived = 0;
  private lastArrival = 0;
  /** When the burst being held back began, if one is. */
  private holding: number | null = null;

  /**
   * Once a frame period: shows what arrived, unless a burst is still coming
   * in. Laying out the rows costs time however few frames a batch holds, so
   * a replay of a long history is taken whole, in one render once it ends
   * (or, for a very long one, every few hundred milliseconds), while a
   * trickle of live frames is shown frame by frame.
   */
  private tick() {
    const now = this.now();
    const burst = this.arrived >= BURST && now - this.lastArrival < QUIET;
    this.arrived = 0;
    if (burst) {
      this.holding ??= now;
      if (now - this.holding < MAX_HOLD) {
        this.schedule(() => this.tick(), FRAME);
        return;
      }
    }
    this.holding = burst ? now : null;
    this.flush();
  }

  /** Applies everything received since the last flush. */
  flush(): void {
    this.scheduled = false;
    let changed = false;
    for (const [id, feed] of this.feeds) {
      if (!feed.pending.length) continue;
      // One pass over everything that arrived: the entries are copied once per flush, not once per patch.
      let doc = applyConversationPatch(this.docs.get(id) ?? emptyDoc, feed.pending.length === 1 ? feed.pending[0]! : feed.pending.flat());
      feed.pending = [];
      if (doc.broken && feed.restarts < MAX_RESTARTS) {
        // Read again from the start; the document shown stays the last whole one. A
        // replay that breaks again waits a little longer each time.
        this.finishOnFlush.delete(id);
        const delay = feed.restarts === 0 ? 0 : backoffDelay(feed.restarts);
        feed.restarts++;
        feed.stream?.close();
        if (delay) setTimeout(() => this.feeds.get(id) === feed && feed.restart(), delay);
        else feed.restart();
        continue;
      }
      if (this.finishOnFlush.delete(id)) {
        doc = finishDoc(doc);
        if (!doc.broken) feed.restarts = 0;
      }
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
