import { afterEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "../api/client";
import type { FollowUpDraft } from "../api/types";
import { ChangedElsewhere, DraftAutosave, DraftEditor, withoutSent, type DraftServer, type DraftView } from "./draftSync";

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
// Typed words: " a12" is window a's twelfth step. A word glued to another is not found, as lost.
const TOKEN = /(?<![\w])[ab]\d+(?![\w])/g;
const VARIANTS = ["FAST", "DEEP", "PLAN"];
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
  /** Images this window added. */
  added: string[];
  timer: boolean;
  sending: boolean;
  /** The text of the send under way: not lost while it is out. */
  going: string;
  /** The text as this window's last key left the box. */
  keyed: string;
  /** The texts of its sends that did not go out, as pressed and as kept. */
  refused: string[];
}

class Simulation {
  draft: FollowUpDraft = { chat_id: "c", prompt: BASE, queued: false, variant: null, image_ids: null, version: 1, sent_version: null };
  readonly requests: Request[] = [];
  readonly sent: string[] = [];
  readonly sentImages: string[] = [];
  readonly removedImages: string[] = [];
  readonly failures: unknown[] = [];
  readonly windows: Window[];
  conflicts = 0;
  private next = 0;

  constructor() {
    this.windows = ["a", "b"].map((name) => {
      const win = { name, frames: [], typed: [], added: [], timer: false, sending: false, going: "", keyed: "", refused: [] } as unknown as Window;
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
          this.sentImages.push(...(body.image_ids ?? []));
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
    const token = `${win.name}${this.next++}`;
    win.typed.push(token);
    win.editor.typed(`${win.editor.box.text} ${token}`);
    win.keyed = win.editor.box.text;
    win.timer = true;
  }

  addImage(win: Window) {
    const id = `img-${win.name}${this.next++}`;
    win.added.push(id);
    win.editor.changeImages((cur) => [...cur, id]);
    win.timer = true;
  }

  removeImage(win: Window, rnd: () => number) {
    const images = win.editor.box.images;
    const id = images[Math.floor(rnd() * images.length)];
    if (!id) return;
    this.removedImages.push(id);
    win.editor.changeImages((cur) => cur.filter((x) => x !== id));
    win.timer = true;
  }

  chooseVariant(win: Window, rnd: () => number) {
    win.editor.chooseVariant(VARIANTS[Math.floor(rnd() * VARIANTS.length)]!);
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
    const prompt = win.going;
    win.editor
      .send(prompt, false)
      .catch(() => {
        win.refused.push(prompt);
        // Pressed a moment after another window's message took words of the box: the
        // text as the user's last key left it is kept whole, as the one they meant.
        if (win.editor.box.text === win.keyed && win.keyed !== prompt) win.refused.push(win.keyed);
      })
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
    // Both type on at any time: the other window while one sends, and the sender too,
    // once it pressed Send.
    if (typing) {
      out.push(() => sim.type(win), () => sim.type(win));
      if (rnd() < 0.3) out.push(() => sim.addImage(win));
      if (rnd() < 0.15) out.push(() => sim.removeImage(win, rnd));
      if (rnd() < 0.15) out.push(() => sim.chooseVariant(win, rnd));
    }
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
    const everywhere = new Set([...sim.windows.flatMap((w) => [w.editor.box.text, w.going]), ...sim.sent].flatMap(tokensOf));
    for (const token of sim.windows.flatMap((w) => w.typed)) {
      if (!everywhere.has(token)) expect.fail(`${where}: ${token} is lost`);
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
      const held = { text: sim.draft.prompt, images: sim.draft.image_ids ?? [], variant: sim.draft.variant };
      for (const win of sim.windows) expect(win.editor.box, `${where}: window ${win.name}`).toEqual(held);
      // Nothing that went out comes back into a box, but for a text whose send did not go
      // out: kept whole, with the words it shares with another window's message.
      const sentTokens = new Set(sim.sent.flatMap(tokensOf));
      const kept = sim.windows.flatMap((w) => w.refused).sort((x, y) => y.length - x.length).reduce((text, prompt) => text.replace(prompt, " "), sim.draft.prompt);
      for (const token of tokensOf(kept)) expect(sentTokens.has(token), `${where}: sent ${token} is back in the boxes`).toBe(false);
      // An image added stays unless it was sent or removed; none of those comes back.
      const gone = new Set([...sim.sentImages, ...sim.removedImages]);
      const added = sim.windows.flatMap((w) => w.added);
      expect([...held.images].sort(), `${where}: images`).toEqual(added.filter((x) => !gone.has(x)).sort());
      checkOnce(sim.draft.prompt, `${where}: the draft`);
      for (const token of sim.windows.flatMap((w) => w.typed)) {
        const kept = tokensOf(sim.draft.prompt).includes(token) || sentTokens.has(token);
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

describe("what a sent text leaves of a box", () => {
  it.each([
    ["typed after the sent text", "Round 12: rename the file to A12.md", "Round 12: rename the file to A12.md and B12.txt", "and B12.txt"],
    ["one word sent, found whole", "yes", "yes\nand then more", "and then more"],
    ["another window's words merged into the middle", "Round 16: rename the file to A16.md", "Round 16: rename the file and B16.txt\n to A16.md", "and B16.txt"],
    ["all of it went out", "fix the bug", "fix the bug", ""],
    ["nothing of it is in the box", "fix the bug", "write the docs", "write the docs"],
    ["a word is never cut: name is not rename", "rename", "name it", "name it"],
    ["spaces and stops alone are no sign of it", "a, b.", "x, y.", "x, y."],
    ["the words on either side stay apart", "b11 b12", "a34 b11 b12 a36", "a34  a36"],
    // Another window's ending merged in as a line of its own: it goes whole, and the
    // "to" of this box's own ending is not taken for the sent text's.
    ["a line the sent text holds whole goes first", "Please rename the file 8 to notes-from-A.md", "Please rename the file 8 to notes-from-B.md\n to notes-from-A.md", "to notes-from-B.md"],
    ["the same with the sent ending's line first", "Please rename the file 8 to notes-from-A.md", "to notes-from-A.md\nPlease rename the file 8 to notes-from-B.md", "to notes-from-B.md"],
  ])("%s", (_name, sent, text, rest) => expect(withoutSent([sent], text)).toBe(rest));

  it("keeps nothing of a version that went out whole when only its words are left", () => {
    // A window that sent "…to notes-from-A.md" holds what is left of the other window's
    // "…to notes-from-B.md"; that text is then sent from the queue and empties the draft.
    const queued = "Please rename the file 4 to notes-from-B.md";
    const left = withoutSent(["Please rename the file 4 to notes-from-A.md"], queued);
    expect(withoutSent([left], "notes-from-B.md\n to ", [queued])).toBe("");
    // Words of its own stay, even among the other text's.
    expect(withoutSent([left], "notes-from-B.md\n to and README.md", [queued])).toBe("\n to and README.md".trimStart());
  });
});

/** A stand-in of the draft routes for one window, answering at once. */
function oneWindow(draft: FollowUpDraft) {
  let held = { ...draft };
  const saves: Array<Parameters<DraftServer["save"]>[0]> = [];
  const shown: Array<"notSent"> = [];
  const server: DraftServer = {
    save: async (body) => {
      saves.push(body);
      if (held.queued) throw new ApiError("Draft is queued; click Edit to unqueue before editing", 409);
      if (body.version !== held.version) throw new ApiError("Draft changed, please retry with latest", 409);
      held = { ...held, prompt: body.prompt, variant: body.variant, image_ids: body.image_ids, version: held.version + 1 };
      return { ...held };
    },
    read: async () => ({ ...held }),
    followUp: async () => null,
    queue: async () => null,
  };
  let due = false;
  const view: DraftView = {
    show: () => undefined,
    variant: () => undefined,
    notSent: (on) => void (on && shown.push("notSent")),
    scheduleSave: () => void (due = true),
    settled: () => void (due = false),
  };
  const editor = new DraftEditor(server, view, null);
  editor.received({ ...held });
  return {
    editor,
    saves,
    shown,
    /** Another window wrote this version; its frame reaches the window. */
    elsewhere(change: Partial<FollowUpDraft>) {
      held = { ...held, ...change, version: held.version + 1 };
      editor.received({ ...held });
    },
    /** Another window wrote this version; its frame is still on its way. */
    quietly(change: Partial<FollowUpDraft>) {
      held = { ...held, ...change, version: held.version + 1 };
      return { ...held };
    },
    /** Whether the view was asked for a save since the box and the draft last agreed. */
    get due() {
      return due;
    },
  };
}

const start: FollowUpDraft = { chat_id: "c", prompt: "Round 1: rename the file", queued: false, variant: null, image_ids: null, version: 3, sent_version: null };

describe("one definition of a box that differs from the draft", () => {
  it("keeps an image another window added when this window saves its own text", async () => {
    const w = oneWindow(start);
    w.editor.typed("Round 1: rename the file to A1.md");
    // The other window added an image to the text both had.
    w.elsewhere({ image_ids: ["img-other"] });
    expect(w.editor.box.images).toEqual(["img-other"]);
    await w.editor.save();
    expect(w.saves.at(-1)).toMatchObject({ prompt: "Round 1: rename the file to A1.md", image_ids: ["img-other"] });
  });

  it("keeps this window's variant and images and another window's, whichever changed", async () => {
    const w = oneWindow(start);
    w.editor.changeImages((cur) => [...cur, "img-here"]);
    w.elsewhere({ variant: "PLAN", image_ids: ["img-other"] });
    expect(w.editor.box).toEqual({ text: "Round 1: rename the file", images: ["img-other", "img-here"], variant: "PLAN" });
    w.editor.chooseVariant("FAST");
    w.elsewhere({ prompt: "Round 1: rename the file now" });
    expect(w.editor.box.variant).toBe("FAST");
    expect(w.editor.saved).toBe(false);
    await w.editor.save();
    expect(w.saves.at(-1)).toMatchObject({ prompt: "Round 1: rename the file now", variant: "FAST", image_ids: ["img-other", "img-here"] });
    expect(w.editor.saved).toBe(true);
  });

  it("marks a box unsaved, and saves it on page-hide, for an image or a variant alone", () => {
    const w = oneWindow(start);
    expect(w.editor.saved).toBe(true);
    expect(w.editor.leaving()).toBeNull();
    w.editor.changeImages((cur) => [...cur, "img-new"]);
    expect(w.editor.saved).toBe(false);
    expect(w.editor.leaving()).toEqual({ prompt: "Round 1: rename the file", variant: null, image_ids: ["img-new"], version: 3 });
    w.editor.changeImages(() => []);
    w.editor.chooseVariant("DEEP");
    expect(w.editor.leaving()).toMatchObject({ variant: "DEEP", image_ids: [] });
  });
});

describe("the composer's way out", () => {
  afterEach(() => void vi.useRealTimers());

  it("sends a save that is due when the composer goes, with the image added a moment before", async () => {
    vi.useFakeTimers();
    const w = oneWindow(start);
    const done: boolean[] = [];
    const autosave = new DraftAutosave(w.editor, 400, (saved) => done.push(saved), (e) => expect.fail(String(e)));
    w.editor.changeImages((cur) => [...cur, "img-new"]);
    autosave.schedule();
    vi.advanceTimersByTime(100);
    // Another chat opened: the composer goes before the save was due.
    autosave.close();
    await vi.runAllTimersAsync();
    expect(w.saves).toEqual([{ prompt: "Round 1: rename the file", variant: null, image_ids: ["img-new"], version: 3 }]);
    expect(done).toEqual([true]);
    // Closing once more has nothing left to save.
    autosave.close();
    await vi.runAllTimersAsync();
    expect(w.saves).toHaveLength(1);
  });
});

describe("a message sent from another window while this one types", () => {
  it("applies a key pressed on the text just sent to the box as it is now", () => {
    const w = oneWindow({ ...start, prompt: "Round 6: rename the file to A6.md" });
    w.editor.typed("Round 6: rename the file to A6.md and B");
    w.elsewhere({ prompt: "", image_ids: null, sent_version: 4 });
    expect(w.editor.box.text).toBe("and B");
    // The screen still showed the text from before the send when the next key came.
    expect(w.editor.typedOver("Round 6: rename the file to A6.md and B", "Round 6: rename the file to A6.md and B6")).toBe("and B6");
    expect(w.editor.typedOver("and B6", "and B6.")).toBe("and B6.");
  });

  it("leaves only what was typed here, and says once that it was not sent", async () => {
    const w = oneWindow({ ...start, prompt: "Round 12: rename the file" });
    w.editor.typed("Round 12: rename the file and B12.txt");
    // Window A sent "Round 12: rename the file to A12.md", made from this version.
    w.elsewhere({ prompt: "", image_ids: null, sent_version: 4 });
    expect(w.editor.box.text).toBe("and B12.txt");
    expect(w.shown).toEqual(["notSent"]);
    await w.editor.save();
    expect(w.saves.at(-1)).toMatchObject({ prompt: "and B12.txt", version: 4 });
    w.editor.typed("and B12.txt, please");
    w.elsewhere({ prompt: "and B12.txt, please" });
    expect(w.shown).toEqual(["notSent"]);
  });
});

describe("a message queued from another window", () => {
  const queuedText = "Round 1: rename the file to A1.md";

  it("leaves the box this window's own text, saves nothing while queued, and saves it once the message went out", async () => {
    const w = oneWindow(start);
    w.elsewhere({ prompt: queuedText });
    w.editor.typed(`${queuedText} and B1.txt`);
    w.elsewhere({ queued: true });
    expect(w.editor.box.text).toBe("and B1.txt");
    expect(w.editor.held).toBe(true);
    w.editor.typed("and B1.txt, B2.txt");
    const before = w.saves.length;
    await w.editor.save();
    expect(w.saves).toHaveLength(before);
    expect(w.editor.saved).toBe(false);
    // The server sends it: the draft is emptied, queued no more.
    w.elsewhere({ queued: false, sending: true });
    w.elsewhere({ prompt: "", queued: false, sending: false, image_ids: null, sent_version: 7 });
    expect(w.editor.box.text).toBe("and B1.txt, B2.txt");
    expect(w.due).toBe(true);
    await w.editor.save();
    expect(w.saves.at(-1)).toMatchObject({ prompt: "and B1.txt, B2.txt" });
    expect(w.editor.saved).toBe(true);
  });

  it("keeps both texts when the queued message is taken back for editing", async () => {
    const w = oneWindow(start);
    w.elsewhere({ prompt: queuedText, queued: true });
    expect(w.editor.box.text).toBe("");
    expect(w.editor.saved).toBe(true);
    w.editor.typed("and B1.txt");
    w.elsewhere({ queued: false });
    expect(w.editor.box.text).toBe(`${queuedText}\nand B1.txt`);
    await w.editor.save();
    expect(w.saves.at(-1)).toMatchObject({ prompt: `${queuedText}\nand B1.txt` });
  });

  it("takes a save refused because the draft was queued meanwhile as the queue, not as an error", async () => {
    const w = oneWindow(start);
    w.editor.typed("Round 1: rename the file and B1.txt");
    // The other window queued its text before this save arrived; the frame comes later.
    const frame = w.quietly({ prompt: queuedText, queued: true });
    await expect(w.editor.save()).resolves.toBeUndefined();
    expect(w.editor.held).toBe(true);
    expect(w.editor.box.text).toBe("and B1.txt");
    w.editor.received(frame);
    expect(w.editor.box.text).toBe("and B1.txt");
  });
});

// Two texts that differ in one short word ("… from A", "… from B"): once a send takes
// the words both share out of a box, what is left of the other is that word alone, as
// short as a chance "the", and it still leaves with the text it belongs to.
describe("two sends of texts that share all but their last word", () => {
  /** A stand-in whose follow-ups and reads answer when the test says. */
  function slowServer(first: FollowUpDraft) {
    const state = { held: { ...first }, saves: [] as string[] };
    const waiting: Array<() => void> = [];
    const later = <T,>(value: () => T) => new Promise<T>((resolve) => void waiting.push(() => resolve(value())));
    const server: DraftServer = {
      save: async (body) => {
        state.saves.push(body.prompt);
        if (body.version !== state.held.version) throw new ApiError("Draft changed, please retry with latest", 409);
        state.held = { ...state.held, prompt: body.prompt, version: state.held.version + 1 };
        return { ...state.held };
      },
      read: () => later(() => ({ ...state.held })),
      followUp: () => later(() => null),
      queue: async () => null,
    };
    const view: DraftView = { show: () => undefined, variant: () => undefined, notSent: () => undefined, scheduleSave: () => undefined, settled: () => undefined };
    const editor = new DraftEditor(server, view, null);
    editor.received({ ...state.held });
    const turn = () => new Promise((r) => setImmediate(r));
    return {
      editor,
      state,
      /** The oldest request out gets its answer. */
      async answer() {
        await turn();
        waiting.shift()!();
        await turn();
      },
      /** Another window wrote this version; its frame reaches the window. */
      elsewhere(change: Partial<FollowUpDraft>) {
        state.held = { ...state.held, ...change, version: state.held.version + 1 };
        editor.received({ ...state.held });
      },
    };
  }
  const shared: FollowUpDraft = { ...start, prompt: "Follow-up X from", version: 5 };

  it.each([
    ["all the other window kept of it", "B\n ", ""],
    ["the other window's own text stays", "C1.md", "C1.md"],
  ])("this window's sent text, edited by another window while it went out: %s", async (_name, other, left) => {
    const w = slowServer(shared);
    w.editor.typed("Follow-up X from B");
    await w.editor.save();
    const sending = w.editor.send("Follow-up X from B", false);
    // The other window's message went out from the version before; it had merged this
    // text into its box, took its own sent words out of it and saved the rest.
    await new Promise((r) => setImmediate(r));
    w.elsewhere({ prompt: other });
    await w.answer();
    await sending;
    expect(w.editor.box.text).toBe(left);
    await w.editor.save();
    expect(w.state.held.prompt).toBe(left);
  });

  it("a Queue pressed as the other window's message took the words both texts start with keeps its text whole and queues it", async () => {
    const w = slowServer(shared);
    w.editor.typed("Follow-up X from B");
    // The other window's "Follow-up X from A" went out from the version this box agrees on.
    w.state.held = { ...w.state.held, prompt: "", version: 6, sent_version: 6 };
    const sending = w.editor.send("Follow-up X from B", true);
    // The save for the queue is refused and reads the emptied draft.
    await w.answer();
    await sending;
    expect(w.editor.box.text).toBe("Follow-up X from B");
    expect(w.state.saves).toEqual(["Follow-up X from B", "Follow-up X from B"]);
    expect(w.state.held.prompt).toBe("Follow-up X from B");
  });

  // This window's autosave is out on the version the other window's "Follow-up X from A"
  // empties, and is refused; the emptied version reaches the box before Send is pressed,
  // on the frame or on the refused save's read, and leaves it "B".
  it.each([
    ["on what the box was left", "frame", "B"],
    ["on the text the page drew a moment before", "frame", "Follow-up X from B"],
    ["on what the box was left", "read", "B"],
    ["on the text the page drew a moment before", "read", "Follow-up X from B"],
  ])("a Send pressed %s as the emptied version came on the %s is refused and keeps the text typed, whole, as the draft", async (_on, by, pressed) => {
    const w = oneWindow(shared);
    w.editor.typed("Follow-up X from B");
    const emptied = w.quietly({ prompt: "", image_ids: null, sent_version: 6 });
    const saving = w.editor.save();
    if (by === "frame") w.editor.received(emptied);
    else await saving;
    expect(w.editor.box.text).toBe("B");
    await expect(w.editor.send(pressed, false)).rejects.toBeInstanceOf(ChangedElsewhere);
    expect(w.editor.box.text).toBe("Follow-up X from B");
    await saving;
    await w.editor.save();
    expect(w.saves.at(-1)).toMatchObject({ prompt: "Follow-up X from B" });
    expect(w.editor.saved).toBe(true);
    // Pressed again, it goes.
    await w.editor.send("Follow-up X from B", false);
    expect(w.editor.box.text).toBe("");
  });

  // This window's text is the draft. The other window's message, made from the version
  // before, started before that text was saved and so did not empty it; that window then
  // took its sent text out of this version, and with it the words both were typed on.
  it.each([
    ["Follow-up X from", "B", "on what the box was left", "B"],
    ["Follow-up X from", "B", "on the text the page drew a moment before", "Follow-up X from B"],
    ["Please rename the file 8", "to notes-from-B.md", "on what the box was left", "to notes-from-B.md"],
  ])("%s %s, cut to its ending by the other window's save: a Send pressed %s is refused and keeps the text whole", async (base, ending, _on, pressed) => {
    const typed = `${base} ${ending}`;
    const w = oneWindow({ ...shared, prompt: base });
    w.editor.typed(typed);
    await w.editor.save();
    w.elsewhere({ prompt: ending });
    expect(w.editor.box.text).toBe(ending);
    await expect(w.editor.send(pressed, false)).rejects.toBeInstanceOf(ChangedElsewhere);
    expect(w.editor.box.text).toBe(typed);
    await w.editor.save();
    expect(w.saves.at(-1)).toMatchObject({ prompt: typed });
    expect(w.editor.saved).toBe(true);
    // Pressed again, it goes.
    await w.editor.send(typed, false);
    expect(w.editor.box.text).toBe("");
  });

  it("the other window's text, queued once this window's send had taken their shared words out of it", async () => {
    const w = slowServer(shared);
    w.editor.typed("Follow-up X from B");
    const sending = w.editor.send("Follow-up X from B", false);
    await w.answer();
    // The other window saved its text; this send's answer came first and asks for the draft.
    w.elsewhere({ prompt: "Follow-up X from A" });
    expect(w.editor.box.text.trim()).toBe("A");
    // It queues its text and the queue sends it at once.
    w.elsewhere({ queued: true });
    expect(w.editor.box.text).toBe("");
    w.elsewhere({ queued: true, sending: true });
    w.elsewhere({ prompt: "", queued: false, sending: false, sent_version: 9 });
    await w.answer();
    await sending;
    expect(w.editor.box.text).toBe("");
    expect(w.editor.saved).toBe(true);
  });
});
