import { ApiError } from "../api/client";
import type { FollowUpDraft } from "../api/types";
import { mergeDraft } from "./draft";

/** What a composer shows: its text, its images and the variant it will run. */
export interface DraftContent {
  text: string;
  images: string[];
  variant: string | null;
}

/** The draft as the server holds it, as far as this editor knows: the base of every merge. */
export interface AgreedDraft extends DraftContent {
  version: number;
}

/** The requests a draft editor makes, for one chat. */
export interface DraftServer {
  save(body: { prompt: string; variant: string | null; image_ids: string[]; version: number }): Promise<FollowUpDraft>;
  read(): Promise<FollowUpDraft>;
  followUp(body: { prompt: string; variant: string | null; image_ids: string[] | null; draft_version?: number }): Promise<unknown>;
  queue(expectedVersion: number): Promise<unknown>;
}

/** What the editor tells its view; every call happens at once, between two awaits. */
export interface DraftView {
  /** The box takes this text (and these images when given). */
  show(text: string, images?: string[]): void;
  /** The variant another window chose. */
  variant(variant: string | null): void;
  /** Another window's message went out and this window's own text was kept, unsent. */
  notSent(on: boolean): void;
  /** A save is due soon. */
  scheduleSave(): void;
  /** The box and the draft agree again after a send emptied both. */
  settled(): void;
}

/** A send refused because another window's text got into the box since the user last typed. */
export class ChangedElsewhere extends Error {
  constructor() {
    super("changed elsewhere");
  }
}

const SAVE_ATTEMPTS = 4;
const RECENT_SENDS = 4;

// Past this many pairs of pieces to compare, a text is kept whole rather than searched.
const MAX_COMPARE = 4_000_000;

interface Sending {
  /** The text the user saw when they pressed Send. */
  prompt: string;
  /** Set once the request is out: whatever the draft holds then is another window's. */
  direct: boolean;
  /** Whether another window's text came into the box since Send was pressed. */
  merged: boolean;
}

/** A send of this window whose text may still be in the box or in the draft. */
interface Outgoing {
  prompt: string;
  images: string[];
  /** The draft version it was made from: the only one it empties. */
  base: number;
  /** The server took it: the text went out. */
  answered: boolean;
  /** A version of the draft taken since the request took its text out of the box already. */
  cleared: boolean;
}

const sameIds = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((x, i) => x === b[i]);

/** Whether the box holds anything the draft does not: its text, an image or the variant. */
export function differs(box: DraftContent, draft: DraftContent): boolean {
  return box.text !== draft.text || box.variant !== draft.variant || !sameIds(box.images, draft.images);
}

/** Image ids after both sides' changes since `base`: what either added stays, what either removed goes. */
export function mergeIds(base: readonly string[], local: readonly string[], remote: readonly string[]): string[] {
  const kept = remote.filter((x) => local.includes(x) || !base.includes(x));
  return [...kept, ...local.filter((x) => !base.includes(x) && !kept.includes(x))];
}

const WORD = /^\S/u;
/**
 * Words whole, as spaces part them, and each space on its own: a run shared by two
 * texts never cuts a word, and "notes-from-B.md" shares nothing with "notes-from-A.md".
 */
const piecesOf = (text: string): string[] => text.match(/\S+|\s/gu) ?? [];

/**
 * The longest run of pieces that `a` and `b` share and that holds a word (a run of
 * spaces or stops alone is no sign of a shared text): where it starts in each, and
 * how many pieces it has.
 */
function longestShared(a: string[], b: string[]): { ai: number; bi: number; count: number } {
  let best = { ai: 0, bi: 0, count: 0, chars: 0 };
  let prev = { count: new Uint32Array(b.length + 1), chars: new Uint32Array(b.length + 1), words: new Uint32Array(b.length + 1) };
  let row = { count: new Uint32Array(b.length + 1), chars: new Uint32Array(b.length + 1), words: new Uint32Array(b.length + 1) };
  for (let i = 1; i <= a.length; i++) {
    const piece = a[i - 1]!;
    const word = WORD.test(piece) ? 1 : 0;
    for (let j = 1; j <= b.length; j++) {
      if (piece !== b[j - 1]) {
        row.count[j] = row.chars[j] = row.words[j] = 0;
        continue;
      }
      const count = (row.count[j] = prev.count[j - 1]! + 1);
      const chars = (row.chars[j] = prev.chars[j - 1]! + piece.length);
      row.words[j] = prev.words[j - 1]! + word;
      if (row.words[j]! > 0 && chars > best.chars) best = { ai: i - count, bi: j - count, count, chars };
    }
    [prev, row] = [row, prev];
  }
  return best;
}

// A run shared with a sent text is taken for a piece of it when it holds this many
// words, or one word that is no short word of every text ("the", "to"), when it is all
// the sent text holds, or when it lies between pieces found before: a lone "the" in
// both is chance, "the file" or "A12" is not.
const MIN_SHARED_WORDS = 2;
const SHORT_WORD = /^\p{L}{1,3}\p{P}?$/u;

const wordsIn = (pieces: string[]) => pieces.filter((p) => WORD.test(p)).length;

/** Marks in `gone` the pieces of `text` (from `offset`) that are pieces of `sent`. */
function markSent(sent: string[], text: string[], offset: number, gone: boolean[], anchored = false): void {
  if (!sent.length || !text.length || sent.length * text.length > MAX_COMPARE) return;
  let { ai, bi, count } = longestShared(sent, text);
  if (count === 0) return;
  // From its first word to its last: the spaces around it part what stays on either side.
  while (!WORD.test(sent[ai]!)) {
    ai++;
    bi++;
    count--;
  }
  while (!WORD.test(sent[ai + count - 1]!)) count--;
  const run = sent.slice(ai, ai + count);
  const telling = wordsIn(run) >= MIN_SHARED_WORDS || run.some((p) => WORD.test(p) && !SHORT_WORD.test(p));
  if (!anchored && !telling && wordsIn(run) !== wordsIn(sent)) {
    markScattered(sent, text, offset, gone);
    return;
  }
  for (let k = 0; k < count; k++) gone[offset + bi + k] = true;
  markSent(sent.slice(0, ai), text.slice(0, bi), offset, gone, true);
  markSent(sent.slice(ai + count), text.slice(bi + count), offset + bi + count, gone, true);
}

/**
 * No two words of `sent` stand together in `text`: its words may still be there one by
 * one, parted by what another window's text put between them. They count as sent
 * when at least two of them are there in the sent order.
 */
function markScattered(sent: string[], text: string[], offset: number, gone: boolean[]): void {
  const sw = sent.filter((p) => WORD.test(p));
  const at = text.flatMap((p, i) => (WORD.test(p) ? [i] : []));
  if (sw.length * at.length > MAX_COMPARE) return;
  // The longest run of the sent words, in order, among the text's words.
  const table = Array.from({ length: sw.length + 1 }, () => new Uint32Array(at.length + 1));
  for (let i = sw.length - 1; i >= 0; i--) {
    for (let j = at.length - 1; j >= 0; j--) {
      table[i]![j] = sw[i] === text[at[j]!] ? table[i + 1]![j + 1]! + 1 : Math.max(table[i + 1]![j]!, table[i]![j + 1]!);
    }
  }
  if (table[0]![0]! < MIN_SHARED_WORDS) return;
  for (let i = 0, j = 0; i < sw.length && j < at.length; ) {
    if (sw[i] === text[at[j]!]) {
      gone[offset + at[j]!] = true;
      i++;
      j++;
    } else if (table[i + 1]![j]! >= table[i]![j + 1]!) i++;
    else j++;
  }
}

/**
 * What `text` holds that none of the `sent` texts does: the runs of it that are not
 * pieces of what went out. Each sent text is looked for in the whole text. `alsoSent`
 * are texts known to have gone out whole that are not looked for: a rest made only of
 * their words (and the sent texts') is none of this box's own either, even where no
 * piece of a sent text was found in it.
 */
export function withoutSent(sent: readonly string[], text: string, alsoSent: readonly string[] = []): string {
  const { text: stripped, rests, cut } = withoutSentLines(sent, text);
  const pieces = piecesOf(stripped);
  const gone = pieces.map(() => false);
  for (const s of rests) markSent(piecesOf(s), pieces, 0, gone);
  const found = cut || gone.includes(true);
  if (!found && !alsoSent.length) return text;
  const left = pieces.filter((_, i) => !gone[i]);
  // What is left is only words the sent texts hold ("to" between two of their runs,
  // or the "B" that is all a box kept of "… from B" once another window's "… from A"
  // took the words both shared): nothing of it is this box's own.
  const held = new Set([...sent, ...alsoSent].flatMap(piecesOf));
  if (left.some((p) => WORD.test(p)) ? left.every((p) => !WORD.test(p) || held.has(p)) : found) return "";
  if (!found) return text;
  // The spaces that parted a removed text from what stays go with it, at either end.
  let last = pieces.length - 1;
  while (last >= 0 && !WORD.test(pieces[last]!)) last--;
  const joined = left.join("").trimStart();
  const rest = last >= 0 && gone[last] ? joined.trimEnd() : joined;
  return rest.trim() ? rest : "";
}

/**
 * Takes out of `text` each line that one of the `sent` texts holds whole, with the
 * line break that parted it from the rest, before any run of pieces is looked for: a
 * line another window's text added to this box (" to notes-from-A.md" after this
 * box's "… to notes-from-B.md") leaves it whole, and its words are not matched with
 * the like words of the line before it. What each sent text holds beyond the lines
 * taken is returned, to be looked for in what stays.
 */
function withoutSentLines(sent: readonly string[], text: string): { text: string; rests: string[]; cut: boolean } {
  const rests = [...sent];
  let cut = false;
  const lines = text.split("\n").filter((line) => {
    const words = piecesOf(line).filter((p) => WORD.test(p));
    // A lone short word ("to") in both is chance, not a sign of the sent text.
    if (!(words.length >= MIN_SHARED_WORDS || words.some((w) => !SHORT_WORD.test(w)))) return true;
    const whole = line.trim();
    const i = rests.findIndex((s) => containsRun(s, whole));
    if (i < 0) return true;
    const at = indexOfRun(rests[i]!, whole);
    rests[i] = `${rests[i]!.slice(0, at)} ${rests[i]!.slice(at + whole.length)}`;
    cut = true;
    return false;
  });
  return { text: cut ? lines.join("\n") : text, rests, cut };
}

/** Where `run` stands in `text` with no word cut at either end, or -1. */
function indexOfRun(text: string, run: string): number {
  for (let at = text.indexOf(run); at >= 0; at = text.indexOf(run, at + 1)) {
    const before = at === 0 || /\s/u.test(text[at - 1]!);
    const after = at + run.length === text.length || /\s/u.test(text[at + run.length]!);
    if (before && after) return at;
  }
  return -1;
}

const containsRun = (text: string, run: string) => indexOfRun(text, run) >= 0;

/** Whether `text` holds every word of `texts`. */
function holdsWordsOf(text: string, texts: readonly string[]): boolean {
  const has = new Set(piecesOf(text));
  return texts.every((t) => piecesOf(t).every((p) => !WORD.test(p) || has.has(p)));
}

/** Whether `line`, one line, holds every word of `texts`, each of them one line too. */
function onlyWordsOf(line: string, texts: readonly string[]): boolean {
  if ([line, ...texts].some((t) => t.trim().includes("\n"))) return false;
  return holdsWordsOf(line, texts);
}

/** Whether `piece` is the end of `line`, one or more of its last words, and not all of it. */
function endsWithPiece(line: string, piece: string): boolean {
  const whole = line.trim();
  const end = piece.trim();
  if (!end || end.includes("\n") || end.length >= whole.length || !whole.endsWith(end)) return false;
  return /\s/u.test(whole[whole.length - end.length - 1]!);
}

/**
 * Whether `line`, pressed on and not sent, may come back whole once another window's
 * message took `sent`: not when one of them holds it, which went out there. Only the
 * start both were typed on may be shared ("Follow-up X from" of "… from A" and "… from
 * B"): a word past it that both hold went out with the sent text.
 */
function mayComeBack(line: string, sent: readonly string[]): boolean {
  if (!line.trim() || sent.some((s) => s.includes(line.trim()))) return false;
  return !sent.some((s) => sharesPastStart(line, s));
}

/** Whether `a` and `b` share a word past the pieces both start with. */
function sharesPastStart(a: string, b: string): boolean {
  const pa = piecesOf(a);
  const pb = piecesOf(b);
  let n = 0;
  while (n < pa.length && n < pb.length && pa[n] === pb[n]) n++;
  const rest = new Set(pb.slice(n).filter((p) => WORD.test(p)));
  return pa.slice(n).some((p) => WORD.test(p) && rest.has(p));
}

/**
 * The draft of one composer against the chat's shared draft: what is in the box,
 * the version it was typed on, the saves and the sends. A three-way merge needs
 * the base the box's own text was typed on, so the base moves whenever remote text
 * is taken into the box, from the socket or from the answer to a refused save,
 * and a merge is always made against the base as it stands after the last await.
 * A text that went out, from this window or another, leaves every box: what stays
 * is what was typed that it does not hold.
 */
export class DraftEditor {
  /** The last version of the draft taken into the box; none until the first arrives. */
  agreed: AgreedDraft | null = null;
  /** What is on screen or on its way there. */
  box: DraftContent;
  /** Set when a merge rewrote the box since the user last typed: such a text is not sent unseen. */
  rewritten = false;
  /**
   * The draft is queued: the server takes no save until it is sent or taken back.
   * The box then holds only this window's own text, kept here, and `agreed` is the
   * queued version with none of the queued message in it, the base that text was
   * typed on: once the draft comes back, from the send or from Edit, it is merged
   * in and saved.
   */
  held = false;
  private inflight: DraftContent | null = null;
  private saving: Promise<void> | null = null;
  // The send under way: a direct one goes out whatever the draft does meanwhile.
  private sending: Sending | null = null;
  // Sends of this window until a version of the draft after the one each was made from
  // has been taken: until then the draft may bring their text back.
  private outgoing: Outgoing[] = [];
  // The last few texts this window sent, which have left its box.
  private recentlySent: string[] = [];
  // The text of this window's last send that did not go out, until the user types:
  // another window's message takes only its own text out of it, never a piece.
  private unsent: string | null = null;
  // The text as the user's last key left it, until a send of it went out.
  private typedText: string | null = null;
  // That text, when another window's message took the start it was typed on out of the
  // box, until the user types or the box changes again: a Send pressed on what is left,
  // or on the text as the page drew it a moment before, is refused and brings it back.
  private cut: string | null = null;

  constructor(
    private readonly server: DraftServer,
    private readonly view: DraftView,
    /** The variant of a draft that names none: the chat's own. */
    private readonly defaultVariant: string | null,
  ) {
    this.box = { text: "", images: [], variant: defaultVariant };
  }

  private agreedOf(d: FollowUpDraft): AgreedDraft {
    return { text: d.prompt, version: d.version, images: d.image_ids ?? [], variant: d.variant ?? this.defaultVariant };
  }

  /** The user typed: the box holds this text now. */
  typed(text: string): void {
    this.rewritten = false;
    this.unsent = null;
    this.cut = null;
    this.typedText = text;
    this.box = { ...this.box, text };
  }

  /**
   * The user changed `shown`, the text on screen, into `text`. When the box changed
   * since the screen last showed it (a sent text left it a moment before the key
   * was pressed), the keystroke is applied to the box as it is now, not to the text
   * that went out. Returns the box's text.
   */
  typedOver(shown: string, text: string): string {
    this.typed(this.box.text === shown ? text : mergeDraft(shown, text, this.box.text));
    return this.box.text;
  }

  changeImages(change: (current: string[]) => string[]): void {
    this.box = { ...this.box, images: change(this.box.images) };
  }

  chooseVariant(variant: string | null): void {
    this.box = { ...this.box, variant };
  }

  /** Whether the box holds nothing the draft lacks. */
  get saved(): boolean {
    return this.agreed !== null && !differs(this.box, this.agreed);
  }

  private showRemote(next: DraftContent): void {
    const before = this.box;
    this.box = next;
    if (before.text !== next.text) this.cut = null;
    if (before.text !== next.text || !sameIds(before.images, next.images)) this.view.show(next.text, next.images);
    if (before.variant !== next.variant) this.view.variant(next.variant);
  }

  /** After the box changed under the user: a send pressed before it would carry text they did not see. */
  private touched(before: DraftContent): void {
    if (this.sending && !this.sending.direct && differs(before, this.box)) this.sending.merged = true;
  }

  /** A version of the draft from the socket: adopted where the user has not typed, merged where they have. */
  received(draft: FollowUpDraft): void {
    const a = this.agreed;
    if (a && draft.version <= a.version) return;
    if (draft.queued) {
      this.hold(draft);
      return;
    }
    if (a && this.held) {
      // Sent or taken back: what was typed here meanwhile goes to the draft now.
      this.held = false;
      this.take(draft, a);
      this.afterChange();
      return;
    }
    if (!a) {
      const { text, images, variant } = (this.agreed = this.agreedOf(draft));
      this.showRemote({ text, images, variant });
      return;
    }
    this.take(draft, a);
  }

  /**
   * A queued version: the queued message shows beside the box, not in it. What the box
   * holds that the message does not is this window's own, and stays in the box.
   */
  private hold(draft: FollowUpDraft): void {
    const remote = this.agreedOf(draft);
    const cur = this.box;
    // Made on the version this box agreed on: the message holds that version, which
    // leaves the box, and what the other window added to it, which leaves it too.
    const base = this.agreed?.text.trim() ?? "";
    const took = base && containsRun(remote.text, base) ? [base, withoutSent([base], remote.text)].filter((t) => t.trim()) : [remote.text];
    const own: DraftContent = this.held
      ? cur
      : {
          text: this.keptOf(withoutSent(took, cur.text, [remote.text]), [remote.text]),
          images: cur.images.filter((x) => !remote.images.includes(x)),
          variant: cur.variant,
        };
    this.held = true;
    this.agreed = { ...remote, text: "", images: [] };
    this.showRemote(own);
    this.touched(cur);
  }

  /** Takes a version newer than `a`, the one the box was typed on, into the box. */
  private take(draft: FollowUpDraft, a: AgreedDraft): void {
    const remote = this.agreedOf(draft);
    const cur = this.box;
    // Our own save, seen on the socket before its answer came back: nothing to merge.
    if ((this.inflight && !differs(this.inflight, remote)) || !differs(cur, remote)) {
      this.agreed = remote;
      this.settleOutgoing(draft.version);
      this.forgetSent();
      return;
    }
    const variant = cur.variant !== a.variant ? cur.variant : remote.variant;
    if (draft.sent_version != null && draft.sent_version > a.version) {
      // A send emptied the draft since this box last agreed with it: what it sent is
      // not an edit of this box, it left. What was typed here that it does not hold
      // stays, and nothing of the texts this window sent comes back.
      // When the version emptied is one a send of this window was made from, what went
      // out is known, and the rest of that version (typed here while the send waited
      // for an earlier save, or another window's text that came in once it was on its
      // way) was not sent and stays. Any other send took the version this box agreed
      // on, less what this window had sent itself, which has left the box already.
      const ours = this.outgoing.some((o) => draft.sent_version === o.base + 1);
      const sent = this.outgoing.map((o) => ({ text: o.prompt, images: o.images }));
      for (const o of this.outgoing) o.cleared = true;
      // A text this window sent that is in the box again came back in the other window's
      // text, kept whole when its send did not go out at first: it went out again with it.
      const back = this.recentlySent.some((r) => r.trim() && containsRun(cur.text, r.trim()));
      if (!ours) sent.push({ text: back ? a.text : withoutSent(this.recentlySent, a.text), images: a.images });
      // The version it emptied went out whole: words of it left between the pieces
      // found are another window's, cut from its text, not this box's own.
      const sentTexts = sent.map((x) => x.text);
      const rest = withoutSent(sentTexts, cur.text, ours ? this.outgoing.map((o) => o.prompt) : [a.text]);
      // A text this window pressed Send on that has not gone out stays whole.
      const text = ours ? rest : this.keptOf(rest, sentTexts);
      const kept = text !== rest;
      const images = cur.images.filter((x) => !sent.some((o) => o.images.includes(x)));
      const own = text.trim() !== "";
      // The box lost what another window sent under the user's eyes: pressed a moment
      // later, Send would send a text they did not see. Its own pressed text, whole, is
      // one they saw.
      const cut = !ours && text !== cur.text && !kept;
      if (cut) this.rewritten = true;
      this.agreed = remote;
      this.showRemote({ text: mergeDraft("", text, remote.text), images: mergeIds([], images, remote.images), variant });
      const line = this.typedText;
      if (cut && line !== null && holdsWordsOf(cur.text, [line]) && mayComeBack(line, sentTexts)) this.cut = line;
      this.touched(cur);
      // Typed here and not sent: the user is told once, until they act on it. The sender
      // itself knows what it sent; a send of this window still waiting for its turn is
      // refused when the box it was pressed on is gone, and goes on when the box kept it.
      if (own && !this.sending && !this.outgoing.length) this.view.notSent(true);
      // A send waiting for its turn goes on only with the very text it was pressed on.
      if (this.sending && !this.sending.direct && this.box.text !== this.sending.prompt) this.sending.merged = true;
      this.settleOutgoing(draft.version);
      this.afterChange();
      this.forgetSent();
      return;
    }
    let text = cur.text === a.text ? remote.text : mergeDraft(a.text, cur.text, remote.text);
    // The other window took words out of the line this window pressed Send on and added
    // none (what is left of it once its own message took the start both were typed on):
    // the send goes on with the text the user saw.
    const pressed = this.sending && !this.sending.direct && cur.text === this.sending.prompt ? this.sending.prompt : null;
    if (pressed !== null && text !== pressed && onlyWordsOf(pressed, [text, remote.text])) text = pressed;
    if (cur.text !== a.text && text !== cur.text) this.rewritten = true;
    let images = mergeIds(a.images, cur.images, remote.images);
    // A send of this window that went out from an older version did not empty this
    // one: the text it sent is still in it, and leaves it here.
    const went = this.outgoing.filter((o) => o.answered && draft.version > o.base);
    const rest = withoutSent(went.map((o) => o.prompt), text, went.map((o) => o.prompt));
    for (const o of went) o.cleared = true;
    const strip = rest !== text;
    text = rest;
    images = images.filter((x) => !went.some((o) => o.images.includes(x)));
    // Another window's message went out and that window took the start both were typed
    // on out of this box's line, as it stood in the draft, leaving only its ending: a
    // Send pressed on what is left, or on the line as the page drew it a moment before,
    // is refused and brings the line back whole, as when that message emptied the draft.
    const line = this.typedText;
    const cut = !this.sending && line !== null && cur.text === line && endsWithPiece(line, text);
    if (cut) this.rewritten = true;
    this.agreed = remote;
    this.showRemote({ text, images, variant });
    if (cut) this.cut = line;
    this.touched(cur);
    this.settleOutgoing(draft.version);
    if (strip) this.afterChange();
    this.forgetSent();
  }

  /** The sends made from a version before this one are settled: the draft has moved past them. */
  private settleOutgoing(version: number): void {
    this.outgoing = this.outgoing.filter((o) => !o.answered || version <= o.base);
  }

  private afterChange(): void {
    if (this.saved) this.view.settled();
    else this.view.scheduleSave();
  }

  /** Once the box and the draft agree with no send of this window unsettled, its sent texts are behind it. */
  private forgetSent(): void {
    if (!this.outgoing.length && this.saved) this.recentlySent = [];
  }

  /**
   * The text this window pressed Send on and that has not gone out: its send is on its
   * way but not yet out, or was refused. None when `sent` (what another window's
   * message took) holds it, which went out there, or when it holds a sent text whole.
   */
  private pressed(sent: readonly string[]): string | null {
    const prompt = this.sending && !this.sending.direct ? this.sending.prompt : this.unsent;
    return prompt !== null && mayComeBack(prompt, sent) ? prompt : null;
  }

  /**
   * Shows `line`, the text a refused send was pressed on or meant, whole again when all
   * the box holds of it is a piece: what another window's message left of it once it
   * took the start both were typed on is no text the user typed. Returns the text kept.
   */
  private keepWhole(line: string): string {
    const left = this.box.text;
    if (!left.trim() || left === line || !onlyWordsOf(line, [left])) return left;
    this.showRemote({ ...this.box, text: line });
    return line;
  }

  /**
   * What a box keeps once another window's message took `sent` out of it: `rest`, or,
   * when all that is left is a piece of the line this window pressed Send on, that line
   * whole. A send that did not go out keeps its text. A text of several lines was
   * merged from more than one window: the lines and words the other message took from
   * it went out there and stay gone.
   */
  private keptOf(rest: string, sent: readonly string[]): string {
    const prompt = this.pressed(sent);
    if (prompt === null || sent.some((t) => t.trim().includes("\n")) || rest === prompt || !rest.trim()) return rest;
    return onlyWordsOf(prompt, [rest]) ? prompt : rest;
  }

  /**
   * Saves the box unless the draft holds it already. A save that meets a newer
   * version takes that version into the box (merged) and saves again, a few times at
   * most. Rejects with the server's error, a 409 included once the draft is queued.
   */
  save(): Promise<void> {
    return this.turn(async () => {
      try {
        await this.saveNow();
      } finally {
        this.inflight = null;
      }
    });
  }

  /**
   * Runs `work` after every save or send before it. No two requests are out on one
   * version: a save refused by this window's own would merge the box with its own
   * text, and a save made while a send is out would put the sent text back.
   */
  private turn(work: () => Promise<void>): Promise<void> {
    const before = this.saving;
    const p = (async () => {
      if (before) await before.catch(() => undefined);
      await work();
    })();
    this.saving = p;
    return p.finally(() => {
      if (this.saving === p) this.saving = null;
    });
  }

  private async saveNow(): Promise<void> {
    for (let attempt = 0; ; attempt++) {
      const a = this.agreed;
      const cur = this.box;
      // Kept here while the draft is queued; saved once it comes back.
      if (this.held || !a || !differs(cur, a)) return;
      this.inflight = cur;
      try {
        const answer = await this.server.save({ prompt: cur.text, variant: cur.variant, image_ids: cur.images, version: a.version });
        if (!this.agreed || answer.version >= this.agreed.version) this.agreed = this.agreedOf(answer);
        this.forgetSent();
        return;
      } catch (e) {
        if (!(e instanceof ApiError) || e.status !== 409) throw e;
        // The box stays unsaved and says so; the next keystroke tries again.
        if (attempt + 1 >= SAVE_ATTEMPTS) return;
        // Someone saved first (or queued): merge with what they saved and try again.
        const remote = await this.server.read();
        if (remote.queued) {
          // Another window queued the draft before this save came: the box keeps its
          // text beside the queued message, which is no fault of this window's.
          this.inflight = null;
          this.received(remote);
          if (this.held) return;
          throw e;
        }
        // The socket may have brought this version, or a later one, into the box while
        // the requests were out: the base is what the box holds now, not what it held.
        const base = this.agreed;
        this.inflight = null;
        if (!base || remote.version <= base.version) continue;
        // A save made for a send does not tell of another window's message: the send is
        // refused and says why.
        this.take(remote, base);
      }
    }
  }

  /**
   * Sends exactly `prompt`, the text the user saw, or nothing and rejects: with
   * `ChangedElsewhere` when another window's text got into it unseen. While the agent
   * runs, the draft is saved and queued instead.
   */
  async send(prompt: string, running: boolean): Promise<void> {
    this.unsent = null;
    if (this.rewritten) {
      this.rewritten = false;
      // Pressed as another window's message took the start the text was typed on out of
      // the box, on what it left or on the text as the page drew it a moment before: the
      // text as the user typed it comes back whole, to be saved as the draft every window
      // shows.
      const line = this.cut;
      this.cut = null;
      this.unsent = line !== null && this.keepWhole(line) === line ? line : prompt;
      this.afterChange();
      throw new ChangedElsewhere();
    }
    // Direct only from the request on: until then another window's text is merged into
    // the box as ever, and a send that would carry it unseen is refused.
    const sending: Sending = { prompt, direct: false, merged: false };
    this.sending = sending;
    try {
      if (running) {
        // A save on its way settles which version of the draft this text was made from.
        await this.save();
        // The save may have had to merge with another window's draft: what would be
        // queued is then not what the user sent.
        const a = this.agreed;
        if (this.rewritten || sending.merged || !a || a.text !== prompt) throw new ChangedElsewhere();
        await this.server.queue(a.version);
        return;
      }
      // After the saves on their way, which settle the version this text was made from.
      await this.turn(() => this.sendNow(sending));
    } catch (e) {
      if (e instanceof ChangedElsewhere) this.rewritten = false;
      this.unsent = prompt;
      this.keepWhole(prompt);
      // Kept, and saved as the draft every window shows, unless the draft holds it.
      this.afterChange();
      throw e;
    } finally {
      this.sending = null;
    }
  }

  private async sendNow(sending: Sending): Promise<void> {
    const { prompt } = sending;
    // Another window's text came into the box after Send was pressed: the version that
    // the send would empty is not the one the text was made from.
    if (this.rewritten || sending.merged) throw new ChangedElsewhere();
    const base = this.agreed;
    const images = this.box.images;
    sending.direct = true;
    const out: Outgoing = { prompt, images, base: base?.version ?? 0, answered: false, cleared: false };
    this.outgoing.push(out);
    // Only the version this text was made from is emptied: a draft another window
    // saved since keeps that window's text.
    try {
      await this.server.followUp({ prompt, variant: this.box.variant, image_ids: images.length ? images : null, draft_version: base?.version });
    } catch (e) {
      this.outgoing = this.outgoing.filter((o) => o !== out);
      // Not sent: the user's text comes back, should another window's send have taken
      // it out of the box meanwhile.
      const cur = this.box;
      if (!cur.text.includes(prompt)) {
        const text = cur.text.trim() ? `${prompt}\n${cur.text}` : prompt;
        this.showRemote({ ...cur, text, images: mergeIds([], images, cur.images) });
        this.afterChange();
      }
      throw e;
    }
    out.answered = true;
    if (this.typedText === prompt) this.typedText = null;
    this.recentlySent = [...this.recentlySent.slice(-(RECENT_SENDS - 1)), prompt];
    // Whether the send emptied the version it was made from, or another window's save
    // came first and that window's copy of the sent text is still in the draft, is told
    // by the version after it: it is merged with the box as typed, and the sent text
    // leaves both then.
    if (this.agreed?.version === out.base) {
      const after = await this.server.read().catch(() => null);
      const a = this.agreed;
      if (after && a && after.version > a.version) this.take(after, a);
    }
    // The text went out and leaves the box; what was typed, or came from another
    // window, during the send stays. Once a version of the draft took it out, what the
    // box holds is no copy of it: a text that shares its words (another window's, saved
    // after this one went) is not cut by it again.
    const cur = this.box;
    if (!out.cleared) this.showRemote({ ...cur, text: withoutSent([prompt], cur.text, [prompt]), images: cur.images.filter((x) => !images.includes(x)) });
    this.settleOutgoing(this.agreed?.version ?? 0);
    this.afterChange();
    this.forgetSent();
  }

  /** The save to make as the page goes away, if the box holds anything the draft lacks. */
  leaving(): { prompt: string; variant: string | null; image_ids: string[]; version: number } | null {
    const a = this.agreed;
    if (!a || !differs(this.box, a)) return null;
    return { prompt: this.box.text, variant: this.box.variant, image_ids: this.box.images, version: a.version };
  }
}

/**
 * The composer's save shortly after the user stops, and the saves of its way out: a
 * save that is due when the composer goes (another chat opened) is made at once, not
 * dropped.
 */
export class DraftAutosave {
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly editor: DraftEditor,
    private readonly delayMs: number,
    private readonly done: (saved: boolean) => void,
    private readonly failed: (error: unknown) => void,
  ) {}

  /** A change to save once the user pauses. */
  schedule(): void {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => void this.flush(), this.delayMs);
  }

  /** The change went out otherwise (a send): no save is due. */
  cancel(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
  }

  /** Saves now whatever the box holds that the draft lacks. */
  flush(): Promise<void> {
    this.cancel();
    return this.editor.save().then(
      () => this.done(this.editor.saved),
      (e: unknown) => this.failed(e),
    );
  }

  /** The composer goes: a save that is due is made now. */
  close(): void {
    const due = this.timer !== undefined;
    this.cancel();
    if (due || (this.editor.agreed && !this.editor.saved)) void this.flush();
  }
}
