import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { linkState } from "./connection";
import { fellBehindDelay } from "./backoff";
import { FELL_BEHIND_CLOSE, FELL_BEHIND_RESET_MS, openLive, type LiveOptions } from "./stream";

class FakeSocket {
  readonly OPEN = 1;
  readyState = 0;
  onopen: (() => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onclose: ((e?: { code: number; reason: string }) => void) | null = null;
  sent: string[] = [];
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  drop(code = 1006, reason = "") {
    this.readyState = 3;
    this.onclose?.({ code, reason });
  }
  receive(data: string) {
    this.onmessage?.({ data });
  }
  send(text: string) {
    this.sent.push(text);
  }
  close() {
    this.readyState = 3;
  }
}

/** Streams over fake sockets: `sockets[path]` lists each connection made, in order. */
function setup() {
  const sockets: Record<string, FakeSocket[]> = {};
  const open = (path: string, more: Partial<LiveOptions> = {}) =>
    openLive({
      url: path,
      transport: "ws",
      onMessage: () => {},
      createSocket: (p) => {
        const s = new FakeSocket();
        (sockets[p] ??= []).push(s);
        return s as unknown as WebSocket;
      },
      ...more,
    });
  const last = (path: string) => sockets[path]!.at(-1)!;
  return { open, sockets, last };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("openLive and the connection indicator", () => {
  it("is online only while every stream is open: one drop beside open streams makes it offline", () => {
    const { open, sockets, last } = setup();
    const a = open("/a");
    const b = open("/b");
    expect(linkState()).toBe("connecting");
    last("/a").open();
    expect(linkState()).toBe("connecting");
    last("/b").open();
    expect(linkState()).toBe("online");

    last("/b").drop();
    expect(linkState()).toBe("offline");
    vi.advanceTimersByTime(20_000);
    expect(sockets["/b"]).toHaveLength(2);
    expect(linkState()).toBe("offline");
    last("/b").open();
    expect(linkState()).toBe("online");

    // A stream closed by its view, or given up, no longer counts.
    last("/b").drop();
    expect(linkState()).toBe("offline");
    b.close();
    expect(linkState()).toBe("online");
    vi.advanceTimersByTime(20_000);
    expect(sockets["/b"]).toHaveLength(2);
    a.close();
  });

  it("gives up after the refusals in a row it was told to, and only then", () => {
    const { open, sockets, last } = setup();
    const gone = vi.fn();
    const s = open("/gone", { giveUpAfter: 3, onGiveUp: gone });
    const refuse = (times: number) => {
      for (let i = 0; i < times; i++) {
        last("/gone").drop();
        vi.advanceTimersByTime(20_000);
      }
    };
    // An opened connection in between starts the count again.
    refuse(1);
    last("/gone").open();
    refuse(3);
    expect(gone).not.toHaveBeenCalled();
    refuse(1);
    expect(gone).toHaveBeenCalledOnce();
    expect(linkState()).toBe("online");
    vi.advanceTimersByTime(60_000);
    expect(sockets["/gone"]).toHaveLength(5);
    s.close();
  });

  it("opens a socket closed for falling behind again at once, starting afresh, and drops what the old one still delivers", () => {
    const { open, sockets, last } = setup();
    const opens: boolean[] = [];
    const got: string[] = [];
    const s = open("/logs", { onOpen: (again) => opens.push(again), onMessage: (data) => got.push(data) });
    const first = last("/logs");
    first.open();
    first.receive("a");
    first.drop(FELL_BEHIND_CLOSE, "fell behind");
    // No back-off and no offline spell: the server asked for a fresh start.
    expect(sockets["/logs"]).toHaveLength(2);
    expect(linkState()).toBe("online");
    first.receive("late");
    last("/logs").open();
    last("/logs").receive("b");
    expect(opens).toEqual([false, true]);
    expect(got).toEqual(["a", "b"]);
    expect(linkState()).toBe("online");
    // Any other close is a drop, tried again after its back-off.
    last("/logs").drop(1011, "");
    expect(sockets["/logs"]).toHaveLength(2);
    expect(linkState()).toBe("offline");
    vi.advanceTimersByTime(20_000);
    expect(sockets["/logs"]).toHaveLength(3);
    s.close();
  });

  it("backs off when a reopened socket falls behind again soon, and starts over after a connection that kept up", () => {
    const { open, sockets, last } = setup();
    const s = open("/logs");
    const fall = () => {
      last("/logs").open();
      last("/logs").drop(FELL_BEHIND_CLOSE, "fell behind");
    };
    fall();
    expect(sockets["/logs"]).toHaveLength(2);
    // Each fall soon after the last waits longer before the replay starts again.
    let made = 2;
    for (const repeats of [1, 2, 3]) {
      fall();
      const least = fellBehindDelay(repeats, () => 1);
      vi.advanceTimersByTime(least - 1);
      expect(sockets["/logs"]).toHaveLength(made);
      vi.advanceTimersByTime(fellBehindDelay(repeats, () => 0) - least + 1);
      expect(sockets["/logs"]).toHaveLength(++made);
      expect(linkState()).toBe("online");
    }
    // A connection that kept up for a while: its fall reopens at once.
    last("/logs").open();
    vi.advanceTimersByTime(FELL_BEHIND_RESET_MS);
    last("/logs").drop(FELL_BEHIND_CLOSE, "fell behind");
    expect(sockets["/logs"]).toHaveLength(made + 1);
    // Closed while it waits to reopen: it never does.
    fall();
    s.close();
    vi.advanceTimersByTime(60_000);
    expect(sockets["/logs"]).toHaveLength(made + 1);
  });

  it("grows the pause after a fall behind up to its cap", () => {
    const none = () => 0;
    expect([0, 1, 2, 3, 5, 6, 40].map((n) => fellBehindDelay(n, none))).toEqual([
      0, 1000, 2000, 4000, 16_000, 30_000, 30_000,
    ]);
    expect(fellBehindDelay(2, () => 1)).toBe(1600);
  });

  it("shows a quiet stream only once it drops, and sends only on an open socket", () => {
    const { open, last } = setup();
    const s = open("/diff", { quietStart: true });
    expect(linkState()).toBe("online");
    expect(s.send("x")).toBe(false);
    last("/diff").open();
    expect(s.send("x")).toBe(true);
    expect(last("/diff").sent).toEqual(["x"]);
    last("/diff").drop();
    expect(linkState()).toBe("offline");
    s.close();
    expect(linkState()).toBe("online");
  });
});
