import { describe, expect, it } from "vitest";
import { ApiError } from "../api/client";
import type { FollowUpDraft } from "../api/types";
import { DraftEditor, type DraftServer } from "./draftSync";

// Two windows of one chat against a stand-in of the draft routes. Every request,
// every answer and every socket frame is a step of its own, and a seeded generator
// picks the order, so the same seed replays the same interleaving.

function generator(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const BASE = "Merge round: rename the file";
const TOKEN = /[ab]\d+;/g;
const tokensOf = (text: string): string[] => text.match(TOKEN) ?? [];

interface Outcome {
  ok: boolean;
  value?: unknown;
  error?: unknown;
}

interface Request {
  run: () => Outcome;
  outcome?: Outcome;
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

interface Window {
  name: string;
  editor: DraftEditor;
  /** Socket frames on their way to this window, oldest first. */
  frames: FollowUpDraft[];
  typed: string[];
  timer: boolean;
  sending: boolean;
  /** The text of the send under way: not lost while it is out. */
  going: string;
}

class Simulation {
  draft: FollowUpDraft = { chat_id: "c", prompt: BASE, queued: false, variant: null, image_ids: null, version: 1, sent_version: null };
  readonly requests: Request[] = [];
  readonly sent: string[] = [];
  readonly failures: unknown[] = [];
  readonly windows: Window[];
  conflicts = 0;
  private next = 0;

  constructor() {
    this.windows = ["a", "b"].map((name) => {
      const win = { name, frames: [], typed: [], timer: false, sending: false, going: "" } as unknown as Window;
      win.editor = new DraftEditor(this.serverFor(), this.viewFor(win), null);
      // Both windows open on the shared base text.
      win.editor.received({ ...this.draft });
      return win;
    });
  }

  private write(change: Partial<FollowUpDraft>): FollowUpDraft {
    this.draft = { ...this.draft, ...change, version: this.draft.version + 1 };
    for (const win of this.windows) win.frames.push({ ...this.draft });
    return { ...this.draft };
  }

  private request(run: () => Outcome): Promise<never> {
    return new Promise((resolve, reject) => this.requests.push({ run, resolve: resolve as (v: unknown) => void, reject }));
  }

  private serverFor(): DraftServer {
    return {
      save: (body) =>
        this.request(() => {
          if (body.version !== this.draft.version) {
            this.conflicts++;
            return { ok: false, error: new ApiError("Follow-up draft version conflict", 409) };
          }
          return { ok: true, value: this.write({ prompt: body.prompt, variant: body.variant, image_ids: body.image_ids }) };
        }),
      read: () => this.request(() => ({ ok: true, value: { ...this.draft } })),
      followUp: (body) =>
        this.request(() => {
          this.sent.push(body.prompt);
          // Only the version the text was made from is emptied.
          if (body.draft_version === undefined || body.draft_version === this.draft.version) {
            this.write({ prompt: "", image_ids: null, sent_version: this.draft.version + 1 });
          }
          return { ok: true, value: null };
        }),
      queue: () => this.request(() => ({ ok: false, error: new ApiError("not running", 409) })),
    };
  }

  private viewFor(win: Window) {
    return {
      show: () => undefined,
      variant: () => undefined,
      notSent: () => undefined,
      scheduleSave: () => {
        win.timer = true;
      },
      settled: () => {
        win.timer = false;
      },
    };
  }

  type(win: Window) {
    const token = `${win.name}${this.next++};`;
    win.typed.push(token);
    win.editor.typed(win.editor.box.text + token);
    win.timer = true;
  }

  fireTimer(win: Window) {
    win.timer = false;
    win.editor.save().catch((e) => this.failures.push(e));
  }

  send(win: Window) {
    win.timer = false;
    win.sending = true;
    win.going = win.editor.box.text;
    win.editor
      .send(win.going, false)
      .catch(() => undefined)
      .finally(() => {
        win.sending = false;
        win.going = "";
      });
  }

  /** The server handles a request that has arrived. */
  handle(r: Request) {
    r.outcome = r.run();
  }

  /** A handled request's answer reaches its window. */
  answer(r: Request) {
    this.requests.splice(this.requests.indexOf(r), 1);
    if (r.outcome?.ok) r.resolve(r.outcome.value);
    else r.reject(r.outcome?.error);
  }

  deliver(win: Window) {
    const frame = win.frames.shift();
    if (frame) win.editor.received(frame);
  }

  get busy() {
    return this.requests.length > 0 || this.windows.some((w) => w.frames.length > 0 || w.timer || w.sending);
  }
}

// Every continuation a step set off (an answer runs through the save's loop, its turn
// and the caller's handlers) runs before the next step: the microtasks drain first.
const settle = () => new Promise<void>((resolve) => setImmediate(resolve));

type Step = () => void;

function steps(sim: Simulation, rnd: () => number, typing: boolean): Step[] {
  const out: Step[] = [];
  for (const win of sim.windows) {
    // A user who pressed Send waits for it before typing on; the other window types on.
    if (typing && !win.sending) out.push(() => sim.type(win), () => sim.type(win));
    if (win.timer) out.push(() => sim.fireTimer(win));
    if (win.frames.length) out.push(() => sim.deliver(win));
    if (typing && !win.sending && win.editor.box.text.trim() && rnd() < 0.15) out.push(() => sim.send(win));
  }
  for (const r of sim.requests) out.push(r.outcome ? () => sim.answer(r) : () => sim.handle(r));
  return out;
}

// Plain checks in the loop, an assertion only on failure: the loop runs a million steps.
function checkOnce(text: string, where: string) {
  const tokens = tokensOf(text);
  if (new Set(tokens).size === tokens.length) return;
  const twice = tokens.find((t, i) => tokens.indexOf(t) !== i);
  expect.fail(`${where} holds ${twice} twice: ${JSON.stringify(text)}`);
}

async function interleaving(seed: number): Promise<Simulation> {
  const rnd = generator(seed);
  const sim = new Simulation();
  const budget = 20 + Math.floor(rnd() * 60);
  for (let n = 0; n < budget || sim.busy || sim.windows.some((w) => !w.editor.saved); n++) {
    const choices = steps(sim, rnd, n < budget);
    const pick = choices[Math.floor(rnd() * choices.length)];
    if (pick) {
      pick();
    } else {
      // Quiet: a box that still holds unsaved text saves it, as its next keystroke would.
      const unsaved = sim.windows.find((w) => !w.editor.saved);
      if (!unsaved) break;
      sim.fireTimer(unsaved);
    }
    await settle();
    const where = `seed ${seed}, step ${n}`;
    for (const win of sim.windows) checkOnce(win.editor.box.text, `${where}: window ${win.name}'s box`);
    // A typed word is in a box, in a send under way or in a sent text: never nowhere.
    const everywhere = [...sim.windows.flatMap((w) => [w.editor.box.text, w.going]), ...sim.sent].join("|");
    for (const token of sim.windows.flatMap((w) => w.typed)) {
      if (!everywhere.includes(token)) expect.fail(`${where}: ${token} is lost`);
    }
    for (const s of sim.sent) checkOnce(s, `${where}: a sent text`);
    if (n >= 5000) expect.fail(`${where}: never settles`);
  }
  return sim;
}

describe("two windows editing one draft", () => {
  it("never double or lose a typed word, whatever the order of keystrokes, saves, refusals and socket frames", async () => {
    let conflicts = 0;
    let sends = 0;
    for (let seed = 1; seed <= 10_000; seed++) {
      const sim = await interleaving(seed);
      const where = `seed ${seed}`;
      expect(sim.failures, where).toEqual([]);
      // Once everything has arrived both windows show the draft the server holds.
      for (const win of sim.windows) expect(win.editor.box.text, `${where}: window ${win.name}`).toBe(sim.draft.prompt);
      checkOnce(sim.draft.prompt, `${where}: the draft`);
      for (const token of sim.windows.flatMap((w) => w.typed)) {
        const kept = sim.draft.prompt.includes(token) || sim.sent.some((s) => s.includes(token));
        expect(kept, `${where}: ${token} is nowhere`).toBe(true);
      }
      if (!sim.sent.length) expect(sim.draft.prompt.startsWith(BASE), where).toBe(true);
      conflicts += sim.conflicts;
      sends += sim.sent.length;
    }
    // The orders drawn reach the paths that matter: refused saves and sends, many of each.
    expect(conflicts).toBeGreaterThan(1000);
    expect(sends).toBeGreaterThan(1000);
  }, 600_000);
});
