import { afterEach, describe, expect, it, vi } from "vitest";
import { readEnvelope } from "../api/client";
import { ConversationStore } from "./store";

class FakeSocket {
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  closed = false;
  receive(data: unknown) {
    this.onmessage?.({ data: typeof data === "string" ? data : JSON.stringify(data) });
  }
  close() {
    this.closed = true;
  }
  drop() {
    this.onclose?.();
  }
}

const add = (i: number, content: string) => ({ JsonPatch: [{ op: "add", path: `/entries/${i}`, value: { type: "NORMALIZED_ENTRY", content: { timestamp: null, entry_type: { type: "assistant_message" }, content, metadata: null } } }] });
const texts = (store: ConversationStore, id: string) =>
  (store.getSnapshot().get(id)?.entries ?? []).map((s) => (s?.type === "NORMALIZED_ENTRY" ? s.content.content : null));

function setup(readWhole: (id: string) => Promise<readonly unknown[]> = () => Promise.reject(new Error("not asked"))) {
  const sockets: FakeSocket[] = [];
  const pending: (() => void)[] = [];
  const clock = { now: 0 };
  const store = new ConversationStore(
    () => {
      const s = new FakeSocket();
      sockets.push(s);
      return s as unknown as WebSocket;
    },
    (tick) => pending.push(tick),
    () => clock.now,
    readWhole,
  );
  /** One frame period later, after the last frame came in: what arrived is shown. */
  const flush = () => {
    clock.now += 16;
    pending.splice(0).forEach((f) => f());
  };
  /** The scheduled tick, `gap` ms after the latest frame. */
  const tick = (gap: number) => {
    clock.now += gap;
    pending.splice(0).forEach((f) => f());
  };
  return { store, sockets, flush, tick, clock };
}

afterEach(() => vi.useRealTimers());

describe("ConversationStore", () => {
  it("applies everything that arrived between two ticks in one update", () => {
    const { store, sockets, flush } = setup();
    const published = vi.fn();
    store.subscribe(published);
    store.watch(["p"]);
    published.mockClear();
    for (let i = 0; i < 100; i++) sockets[0]!.receive(add(i, `m${i}`));
    expect(texts(store, "p")).toEqual([]);
    flush();
    expect(published).toHaveBeenCalledTimes(1);
    expect(texts(store, "p")).toHaveLength(100);
  });

  it("holds a burst back while it lasts (up to 300 ms at a time) and shows a trickle every frame", () => {
    const { store, sockets, tick, clock } = setup();
    const published = vi.fn();
    store.subscribe(published);
    store.watch(["p"]);
    published.mockClear();
    let n = 0;
    // A replay: 100 frames per period, the last one just now.
    const burst = () => {
      for (let i = 0; i < 100; i++) sockets[0]!.receive(add(n, `m${n++}`));
      tick(1);
      clock.now += 15;
    };
    for (let period = 0; period < 10; period++) burst();
    expect(published).not.toHaveBeenCalled();
    // It ends: the next tick finds the socket quiet and shows it all at once.
    tick(16);
    expect(published).toHaveBeenCalledTimes(1);
    expect(texts(store, "p")).toHaveLength(1000);

    // A burst that goes on is shown every 300 ms or so, not never.
    published.mockClear();
    for (let period = 0; period < 40; period++) burst();
    expect(published.mock.calls.length).toBeGreaterThanOrEqual(1);
    expect(published.mock.calls.length).toBeLessThanOrEqual(3);
    tick(16);
    expect(texts(store, "p")).toHaveLength(5000);

    // Live frames at 200 a second: three or four a period, each period shown.
    published.mockClear();
    for (let period = 0; period < 10; period++) {
      for (let i = 0; i < 3; i++) sockets[0]!.receive(add(n, `m${n++}`));
      tick(1);
    }
    expect(published).toHaveBeenCalledTimes(10);
  });

  it("holds back a replay that comes with many operations to a frame, as one that comes a frame each", () => {
    const { store, sockets, tick, clock } = setup();
    const published = vi.fn();
    store.subscribe(published);
    store.watch(["p"]);
    published.mockClear();
    let n = 0;
    // Four frames a period of 250 operations each: far fewer frames than a burst's, as many entries.
    for (let period = 0; period < 10; period++) {
      for (let f = 0; f < 4; f++) {
        const ops = Array.from({ length: 250 }, () => add(n, `m${n++}`).JsonPatch[0]);
        sockets[0]!.receive({ JsonPatch: ops });
      }
      tick(1);
      clock.now += 15;
    }
    expect(published).not.toHaveBeenCalled();
    tick(16);
    expect(published).toHaveBeenCalledTimes(1);
    expect(texts(store, "p")).toHaveLength(10_000);
    expect(texts(store, "p")[9_999]).toBe("m9999");
  });

  it("rebuilds a process from the replay after a dropped connection, so nothing is doubled or lost", () => {
    vi.useFakeTimers();
    const { store, sockets, flush } = setup();
    store.watch(["p"]);
    sockets[0]!.receive(add(0, "a"));
    sockets[0]!.receive(add(1, "b"));
    flush();
    sockets[0]!.drop();
    vi.advanceTimersByTime(20_000);
    expect(sockets).toHaveLength(2);
    // Until the new connection speaks, the old entries stay on screen.
    expect(texts(store, "p")).toEqual(["a", "b"]);
    for (const [i, t] of ["a", "b", "c"].entries()) sockets[1]!.receive(add(i, t));
    flush();
    expect(texts(store, "p")).toEqual(["a", "b", "c"]);
  });

  it("never shows a document with holes: a patch for a missing entry opens the socket again, and the replay rebuilds it", () => {
    const { store, sockets, flush } = setup();
    store.watch(["p"]);
    sockets[0]!.receive(add(0, "a"));
    flush();
    // Entries 1 to 3 never came: the socket skipped them.
    sockets[0]!.receive(add(4, "e"));
    sockets[0]!.receive({ JsonPatch: [{ op: "replace", path: "/entries/5/content/content", value: "f" }] });
    sockets[0]!.receive({ finished: true });
    flush();
    expect(sockets[0]!.closed).toBe(true);
    expect(sockets).toHaveLength(2);
    expect(texts(store, "p")).toEqual(["a"]);
    expect(store.getSnapshot().get("p")?.finished).toBe(false);
    for (const [i, t] of ["a", "b", "c", "d", "e"].entries()) sockets[1]!.receive(add(i, t));
    sockets[1]!.receive({ finished: true });
    flush();
    expect(texts(store, "p")).toEqual(["a", "b", "c", "d", "e"]);
    expect(store.getSnapshot().get("p")?.finished).toBe(true);
    expect(store.getSnapshot().get("p")?.broken).toBeUndefined();
  });

  it("shows a document that every replay leaves with holes as it is, after a few replays each waited for longer", () => {
    vi.useFakeTimers();
    const { store, sockets, flush } = setup();
    store.watch(["p"]);
    const broken = () => {
      const s = sockets.at(-1)!;
      s.receive(add(0, "a"));
      s.receive(add(2, "c"));
      flush();
    };
    broken();
    expect(sockets).toHaveLength(2);
    broken();
    expect(sockets).toHaveLength(2);
    vi.advanceTimersByTime(20_000);
    expect(sockets).toHaveLength(3);
    broken();
    vi.advanceTimersByTime(20_000);
    expect(sockets).toHaveLength(4);
    broken();
    vi.advanceTimersByTime(20_000);
    expect(sockets).toHaveLength(4);
    expect(texts(store, "p")).toEqual(["a"]);
    expect(store.getSnapshot().get("p")?.broken).toBe(true);
  });

  it("closes a finished process's socket without reconnecting, and forgets processes it no longer watches", () => {
    vi.useFakeTimers();
    const { store, sockets, flush } = setup();
    store.watch(["p", "q"]);
    sockets[0]!.receive(add(0, "done"));
    sockets[0]!.receive({ finished: true });
    flush();
    expect(sockets[0]!.closed).toBe(true);
    expect(store.getSnapshot().get("p")?.finished).toBe(true);
    sockets[0]!.drop();
    vi.advanceTimersByTime(20_000);
    expect(sockets).toHaveLength(2);
    store.watch(["p"]);
    expect(sockets[1]!.closed).toBe(true);
    expect([...store.getSnapshot().keys()]).toEqual(["p"]);
  });

  it("reads an ended process in one piece, and follows it on the socket when that answer will not do", async () => {
    const whole = [add(0, "a"), add(1, "b"), { JsonPatch: [{ op: "replace", path: "/entries/1/content/content", value: "b2" }] }, { finished: true }];
    const cases: { name: string; answer: () => Promise<readonly unknown[]>; sockets: number; shown: (string | null)[] }[] = [
      { name: "the whole conversation", answer: async () => whole, sockets: 0, shown: ["a", "b2"] },
      { name: "no end marker", answer: async () => whole.slice(0, 2), sockets: 1, shown: [] },
      { name: "a failed answer", answer: () => Promise.reject(new Error("409")), sockets: 1, shown: [] },
      {
        name: "a conversation too long for one answer",
        answer: () =>
          readEnvelope<readonly unknown[]>(
            new Response(JSON.stringify({ success: false, data: null, error_data: null, message: "The conversation is too long for one answer; read it on its normalized-log socket" }), { status: 413 }),
          ),
        sockets: 1,
        shown: [],
      },
    ];
    for (const c of cases) {
      const { store, sockets } = setup(c.answer);
      const published = vi.fn();
      store.subscribe(published);
      store.watch(["p"], new Set(["p"]));
      expect(sockets, c.name).toHaveLength(0);
      published.mockClear();
      await new Promise((r) => setTimeout(r, 0));
      expect(sockets, c.name).toHaveLength(c.sockets);
      expect(texts(store, "p"), c.name).toEqual(c.shown);
      expect(store.getSnapshot().get("p")?.finished ?? false, c.name).toBe(c.sockets === 0);
      // One render for the whole conversation.
      expect(published, c.name).toHaveBeenCalledTimes(c.sockets === 0 ? 1 : 0);
    }
    // Let go of before its answer came: nothing is shown and no socket opened.
    let answer: (v: readonly unknown[]) => void = () => {};
    const { store, sockets } = setup(() => new Promise((r) => (answer = r)));
    store.watch(["p"], new Set(["p"]));
    store.watch([]);
    answer(whole);
    await new Promise((r) => setTimeout(r, 0));
    expect(sockets).toHaveLength(0);
    expect(store.getSnapshot().size).toBe(0);
  });
});
