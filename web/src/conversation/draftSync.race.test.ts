import { expect, it } from "vitest";
import { ApiError } from "../api/client";
import type { FollowUpDraft } from "../api/types";
import { ChangedElsewhere, DraftEditor, type DraftServer } from "./draftSync";

// Two windows of one chat press Send at almost the same moment, against a stand-in of
// the server's draft and follow-up routes as they behave: a follow-up starts a run and
// empties only the version it was made from, a queue sends at once when no agent runs
// and otherwise once the run ends, and a window learns of runs and draft versions on
// sockets of their own, a page drawing only the newest version it has. A seeded
// generator picks the order of every request, answer and frame.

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

interface Req {
  phases: Array<() => void>;
  result?: { ok: boolean; value?: unknown; error?: unknown };
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
  who: string;
  what: string;
}

interface Win {
  name: string;
  editor: DraftEditor;
  frames: FollowUpDraft[];
  /** The last version of the draft the page took. */
  lastFrame: FollowUpDraft | null;
  runFrames: boolean[];
  running: boolean;
  timer: boolean;
  clicked: boolean;
  sending: boolean;
  error: unknown;
  text: string;
  /** The text the page drew before the box last changed, while it has not drawn the new one. */
  before: string | null;
  /** Every text the box was given. */
  shown: string[];
  /** What the box held when its send was refused. */
  refusedWith: string;
}

/**
 * The text both windows were typed on and each window's ending of it: one word, or
 * words of which the first ("to") is in both.
 */
interface Texts {
  base: string;
  endings: Record<string, string>;
}

const CASES: Texts[] = [
  { base: "Follow-up X from", endings: { A: "A", B: "B" } },
  { base: "Please rename the file 8", endings: { A: "to notes-from-A.md", B: "to notes-from-B.md" } },
];

const textOf = (t: Texts, name: string) => `${t.base} ${t.endings[name]}`;

class World {
  draft: FollowUpDraft;
  running = 0;
  reqs: Req[] = [];
  sent: string[] = [];
  log: string[] = [];
  wins: Win[];
  constructor(readonly texts: Texts) {
    this.draft = { chat_id: "c", prompt: texts.base, queued: false, sending: false, variant: null, image_ids: null, version: 5, sent_version: null };
    this.wins = ["A", "B"].map((name) => {
      const w = { name, before: null, shown: [], refusedWith: "", frames: [], lastFrame: null, runFrames: [], running: false, timer: false, clicked: false, sending: false, error: null, text: "" } as unknown as Win;
      w.editor = new DraftEditor(this.server(w), {
        show: (t) => {
          w.before = w.text;
          w.text = t;
          w.shown.push(t);
        },
        variant: () => undefined,
        notSent: () => undefined,
        scheduleSave: () => void (w.timer = true),
        settled: () => void (w.timer = false),
      }, null);
      w.editor.received({ ...this.draft });
      w.text = w.editor.box.text;
      return w;
    });
  }
  write(change: Partial<FollowUpDraft>) {
    this.draft = { ...this.draft, ...change, version: this.draft.version + 1 };
    this.log.push(`  server draft v${this.draft.version} ${JSON.stringify(this.draft.prompt)} q=${this.draft.queued} s=${this.draft.sending} sv=${this.draft.sent_version}`);
    for (const w of this.wins) w.frames.push({ ...this.draft });
  }
  setRunning(n: number) {
    this.running = n;
    for (const w of this.wins) w.runFrames.push(n > 0);
  }
  startRun(prompt: string) {
    this.sent.push(prompt);
    this.log.push(`  server starts a run with ${JSON.stringify(prompt)}`);
    this.setRunning(this.running + 1);
  }
  // The queued draft goes out when no agent runs.
  sendQueuedIfIdle() {
    if (this.running > 0 || !this.draft.queued || this.draft.sending || !this.draft.prompt.trim()) return;
    this.write({ sending: true });
    this.startRun(this.draft.prompt);
    this.write({ prompt: "", queued: false, sending: false, image_ids: null, sent_version: this.draft.version + 1 });
  }
  endRun() {
    this.setRunning(this.running - 1);
    this.sendQueuedIfIdle();
  }
  request(w: Win, what: string, phases: Array<(r: Req) => void>): Promise<never> {
    return new Promise((resolve, reject) => {
      const r: Req = { phases: [], resolve: resolve as (v: unknown) => void, reject, who: w.name, what };
      r.phases = phases.map((p) => () => p(r));
      this.reqs.push(r);
    });
  }
  ok(r: Req, value: unknown) {
    r.result = { ok: true, value };
  }
  fail(r: Req, msg: string) {
    r.result = { ok: false, error: new ApiError(msg, 409) };
  }
  server(w: Win): DraftServer {
    return {
      save: (body) =>
        this.request(w, `save ${JSON.stringify(body.prompt)}@${body.version}`, [
          (r) => {
            if (this.draft.queued) return this.fail(r, "Draft is queued");
            if (body.version !== this.draft.version) return this.fail(r, "Draft changed");
            this.write({ prompt: body.prompt, variant: body.variant, image_ids: body.image_ids });
            this.ok(r, { ...this.draft });
          },
        ]),
      read: () => this.request(w, "read", [(r) => this.ok(r, { ...this.draft })]),
      followUp: (body) => {
        let before: FollowUpDraft;
        return this.request(w, `followUp ${JSON.stringify(body.prompt)}@${body.draft_version}`, [
          () => {
            before = { ...this.draft };
            this.startRun(body.prompt);
          },
          (r) => {
            if (!before.queued && this.draft.version === (body.draft_version ?? before.version)) {
              this.write({ prompt: "", queued: false, sending: false, image_ids: null, sent_version: this.draft.version + 1 });
            }
            this.ok(r, null);
          },
        ]);
      },
      queue: (expected) =>
        this.request(w, `queue@${expected}`, [
          (r) => {
            if (expected !== this.draft.version) return this.fail(r, "Draft changed");
            if (this.draft.prompt.trim()) this.write({ queued: true });
            this.sendQueuedIfIdle();
            this.ok(r, { ...this.draft });
          },
        ]),
    };
  }
  /** A press of Send on `prompt`, the text the page draws. */
  click(w: Win, prompt: string) {
    w.clicked = true;
    if (!prompt.trim()) {
      this.log.push(`${w.name} clicks on an empty box`);
      return;
    }
    w.error = null;
    w.timer = false;
    w.sending = true;
    this.log.push(`${w.name} clicks Send with ${JSON.stringify(prompt)} running=${w.running}`);
    w.editor
      .send(prompt, w.running)
      .catch((e) => {
        w.error = e;
        w.refusedWith = w.editor.box.text;
        this.log.push(`${w.name} send refused: ${e instanceof ChangedElsewhere ? "changed elsewhere" : String(e)}`);
      })
      .finally(() => void (w.sending = false));
  }
  steps(rnd: () => number, late: boolean): Array<[string, () => void]> {
    const out: Array<[string, () => void]> = [];
    for (const w of this.wins) {
      // A late press is made on the window's own text, as it typed it, or on its ending
      // alone, however the box came to hold it: left by the other window's message, which
      // emptied the version this page took last, or drawn from a version another window
      // saved. It is made on the box as the page draws it, or, while the page has not
      // drawn that yet, as it drew it before. The press of an ending in a box that showed
      // both windows' texts merged is the refusal the other cases test.
      const own = textOf(this.texts, w.name);
      const emptied = w.lastFrame?.sent_version === w.lastFrame?.version && w.lastFrame?.prompt === "";
      const merged = w.shown.some((t) => Object.values(this.texts.endings).every((e) => holdsEnding(t, e)));
      const ending = w.text === this.texts.endings[w.name] && (emptied || !merged);
      if (!w.clicked && (!late || w.text === own || ending)) out.push([`${w.name} clicks`, () => this.click(w, w.text)]);
      if (!w.clicked && late && w.before === own && w.text !== own) out.push([`${w.name} clicks on the text drawn before`, () => this.click(w, own)]);
      if (w.timer) out.push([`${w.name} autosave`, () => {
        w.timer = false;
        void w.editor.save().catch(() => undefined);
      }]);
      // Both press Send before their pages hear of anything: what each sends is what it typed.
      if (!w.clicked && !late) continue;
      if (w.frames.length) {
        out.push([`${w.name} frame`, () => {
          const f = w.frames.shift()!;
          w.lastFrame = f;
          w.editor.received(f);
        }]);
        // React renders the latest state of the document: earlier frames may never reach the editor.
        if (w.frames.length > 1 && rnd() < 0.5) out.push([`${w.name} latest frame`, () => {
          const f = w.frames.at(-1)!;
          w.frames = [];
          w.lastFrame = f;
          w.editor.received(f);
        }]);
      }
      if (w.runFrames.length) out.push([`${w.name} sees running`, () => void (w.running = w.runFrames.shift()!)]);
    }
    if (this.running > 0) out.push(["a run ends", () => this.endRun()]);
    for (const r of this.reqs) {
      if (!late && !r.phases.length && !this.wins.find((w) => w.name === r.who)!.clicked) continue;
      if (r.phases.length) out.push([`server: ${r.who} ${r.what}`, () => r.phases.shift()!()]);
      else out.push([`${r.who} gets answer to ${r.what}`, () => {
        this.reqs.splice(this.reqs.indexOf(r), 1);
        if (r.result!.ok) r.resolve(r.result!.value);
        else r.reject(r.result!.error);
      }]);
    }
    return out;
  }
}

const settle = () => new Promise<void>((resolve) => setImmediate(resolve));

async function race(texts: Texts, seed: number, preSave: boolean, late = false) {
  const rnd = generator(seed);
  const world = new World(texts);
  for (const w of world.wins) {
    w.editor.typed(textOf(texts, w.name));
    w.text = w.editor.box.text;
    w.timer = preSave;
  }
  for (let n = 0; n < 2000; n++) {
    const choices = world.steps(rnd, late);
    if (!choices.length) break;
    const [name, step] = choices[Math.floor(rnd() * choices.length)]!;
    world.log.push(name);
    const shown = world.wins.map((w) => w.shown.length);
    step();
    for (const w of world.wins) w.text = w.editor.box.text;
    await settle();
    for (const [i, w] of world.wins.entries()) {
      w.text = w.editor.box.text;
      // The page draws what the box took within a step of it.
      if (w.shown.length === shown[i]) w.before = null;
    }
  }
  return world;
}

const lastWord = (text: string) => text.trim().split(/\s+/).at(-1)!;

/** Whether one line of `box` is `ending`, or ends with it after a space. */
const holdsEnding = (box: string, ending: string) => box.split("\n").some((line) => line.trim() === ending || line.trim().endsWith(` ${ending}`));

it.each(CASES)("two windows sending at once ($base …): each text goes whole or its window says why, and nothing sent stays in a box", async (cases) => {
  // One example of each fault found, with the steps that led to it.
  const faults = new Map<string, string>();
  for (let seed = 1; seed <= 5000 && faults.size < 8; seed++) {
    for (const [preSave, late] of [[false, false], [true, false], [false, true], [true, true]] as const) {
      const world = await race(cases, seed, preSave, late);
      const { base } = cases;
      const texts = world.wins.map((w) => textOf(cases, w.name));
      const endings = world.wins.map((w) => cases.endings[w.name]!);
      const fault = (what: string) => {
        if (!faults.has(what)) faults.set(what, `seed ${seed}${preSave ? ", both autosaves due" : ""}${late ? ", late clicks" : ""}: ${what}; sent ${JSON.stringify(world.sent)}\n${world.log.join("\n")}`);
      };
      for (const p of world.sent) if (!texts.includes(p)) fault(`${JSON.stringify(p)} was sent`);
      if (new Set(world.sent).size !== world.sent.length) fault("a text went twice");
      // A box shows nothing, a text on the shared start (alone or merged with the other's),
      // or the ending a window added to it, whole, once the other's message took that
      // start: never a cut piece of one.
      for (const w of world.wins) for (const t of w.shown) if (t !== "" && !t.includes(base) && !endings.includes(t)) fault(`window ${w.name} showed ${JSON.stringify(t)}`);
      // A text that did not go out is kept, whole, as that ending, or as that ending
      // merged beside the other's text, in every box and so in the draft.
      for (const [i, t] of texts.entries()) {
        const box = (w: Win) => w.editor.box.text;
        const kept = (w: Win) => box(w).includes(t) || box(w) === endings[i] || (box(w).includes(base) && holdsEnding(box(w), endings[i]!));
        if (!world.sent.includes(t) && !world.sent.includes(endings[i]!) && !world.wins.every(kept)) fault(`${JSON.stringify(t)} was neither sent nor kept`);
      }
      // Once all is told, every box shows the draft the server holds.
      for (const w of world.wins) if (!world.draft.queued && w.editor.box.text !== world.draft.prompt) fault(`window ${w.name} ends with ${JSON.stringify(w.editor.box.text)}, the draft with ${JSON.stringify(world.draft.prompt)}`);
      for (const [i, w] of world.wins.entries()) {
        const mine = texts[i]!;
        if (w.clicked && w.error === null && !world.sent.includes(mine)) fault(`window ${w.name} neither sent nor said why`);
        // A send refused keeps the text it was pressed on: whole, or every word of it
        // beside the other window's that got into the box.
        const held = w.refusedWith.includes(base) && holdsEnding(w.refusedWith, endings[i]!);
        if (w.error !== null && !held) fault(`window ${w.name} was refused and showed ${JSON.stringify(w.refusedWith)}`);
        // The word only this window's text holds: gone from every box once that text went.
        for (const other of world.wins) {
          if (world.sent.includes(mine) && other.editor.box.text.split(/\s+/).includes(lastWord(mine)))
            fault(`window ${other.name} still shows ${JSON.stringify(other.editor.box.text)} of the sent ${JSON.stringify(mine)}`);
        }
      }
    }
  }
  expect([...faults.values()]).toEqual([]);
}, 600_000);
