import { ApiError } from "../api/client";
import type { FollowUpDraft } from "../api/types";
import { emptiedBySend, mergeDraft } from "./draft";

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
  variant(variant: string): void;
  /** Another window's message went out and this window's own text was kept, unsent (or the notice is withdrawn). */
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

interface Sending {
  /** The text the user saw when they pressed Send. */
  prompt: string;
  /** Set once the request is out: whatever the draft holds then is another window's. */
  direct: boolean;
  /** The draft version the request empties. */
  base?: number;
  /** Set when that emptying came back and the sent text left the box. */
  stripped: boolean;
  /** Whether another window's text came into the box since Send was pressed. */
  merged: boolean;
}

const sameIds = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((x, i) => x === b[i]);

const agreedOf = (d: FollowUpDraft): AgreedDraft => ({ text: d.prompt, version: d.version, images: d.image_ids ?? [], variant: d.variant ?? null });

/**
 * The draft of one composer against the chat's shared draft: what is in the box,
 * the version it was typed on, the saves and the sends. A three-way merge needs
 * the base the box's own text was typed on, so the base moves whenever remote text
 * is taken into the box, from the socket or from the answer to a refused save,
 * and a merge is always made against the base as it stands after the last await.
 */
export class DraftEditor {
  /** The last version of the draft taken into the box; none until the first arrives. */
  agreed: AgreedDraft | null = null;
  /** What is on screen or on its way there. */
  box: DraftContent;
  /** Set when a merge rewrote the box since the user last typed: such a text is not sent unseen. */
  rewritten = false;
  /** Set once the user chose a variant here: another window's choice no longer replaces it. */
  variantTouched = false;
  private inflight: string | null = null;
  private saving: Promise<void> | null = null;
  // The send under way: a direct one goes out whatever the draft does meanwhile.
  private sending: Sending | null = null;
  // A send that went out while the box held more than its text: settled by the next version seen.
  private afterSend: { base: number; prompt: string } | null = null;

  constructor(
    private readonly server: DraftServer,
    private readonly view: DraftView,
    variant: string | null,
  ) {
    this.box = { text: "", images: [], variant };
  }

  /** The user typed: the box holds this text now. */
  typed(text: string): void {
    this.rewritten = false;
    this.show(text);
  }

  changeImages(change: (current: string[]) => string[]): void {
    this.box = { ...this.box, images: change(this.box.images) };
  }

  chooseVariant(variant: string | null): void {
    this.variantTouched = true;
    this.box = { ...this.box, variant };
  }

  /** Whether the box holds nothing the draft lacks. */
  get saved(): boolean {
    return this.agreed !== null && this.box.text === this.agreed.text;
  }

  private markMerged(): void {
    this.rewritten = true;
    if (this.sending) this.sending.merged = true;
  }

  private show(text: string, images?: string[]): void {
    this.box = { ...this.box, text, ...(images ? { images } : {}) };
  }

  private showRemote(text: string, images?: string[]): void {
    this.show(text, images);
    this.view.show(text, images);
  }

  /** A version of the draft from the socket: adopted where the user has not typed, merged where they have. */
  received(draft: FollowUpDraft): void {
    if (this.agreed && draft.version <= this.agreed.version) return;
    this.settleSend(draft);
    const a = this.agreed;
    const remote = agreedOf(draft);
    const cur = this.box;
    // Our own save, seen on the socket before its answer came back: nothing to merge.
    if (a && (draft.prompt === this.inflight || draft.prompt === cur.text)) {
      this.agreed = remote;
      return;
    }
    // The text on screen is on its way to the agent: whatever the draft holds now is
    // another window's, not an edit of it.
    const goingOut = this.sending?.direct === true && this.sending.prompt === cur.text;
    if (a && emptiedBySend(draft) && draft.prompt !== a.text) {
      this.agreed = remote;
      const s = this.sending;
      if (s?.direct && s.base !== undefined && draft.version === s.base + 1) {
        // The emptying of the very version this send was made from: what went out
        // leaves the box now, before another window's text is merged with it, and
        // what was typed since stays.
        s.stripped = true;
        if (cur.text === s.prompt) {
          this.showRemote("", []);
          this.view.settled();
        } else {
          this.showRemote(mergeDraft(s.prompt, cur.text, ""), []);
          this.view.scheduleSave();
        }
        return;
      }
      const own = (cur.text !== a.text || !sameIds(cur.images, a.images)) && cur.text.trim() !== "";
      if (own && !goingOut) {
        // Typed here since this window last agreed with the draft: not what was sent.
        // A send of this window still waiting for its turn would now carry text that
        // went out already: it is refused.
        if (s) s.merged = true;
        else this.view.notSent(true);
        this.view.scheduleSave();
        return;
      }
      this.showRemote("", []);
      this.view.settled();
      return;
    }
    if (remote.variant !== null && (!a || !this.variantTouched)) {
      this.box = { ...this.box, variant: remote.variant };
      this.view.variant(remote.variant);
    }
    if (!a || goingOut || (cur.text === a.text && sameIds(cur.images, a.images))) {
      // Another window's text in place of one whose send waits for its turn: the send
      // would empty a version its text was not made from.
      if (this.sending && !this.sending.direct && remote.text !== cur.text) this.sending.merged = true;
      this.showRemote(remote.text, remote.images);
    } else {
      const merged = mergeDraft(a.text, cur.text, remote.text);
      if (merged !== cur.text) this.markMerged();
      this.showRemote(merged, [...new Set([...remote.images, ...cur.images])]);
    }
    this.agreed = remote;
  }

  /**
   * Saves the box unless the draft holds it already. A save that meets a newer
   * version takes that version into the box (merged) and saves again, a few times at
   * most. Rejects with the server's error, a 409 included once the draft is queued.
   */
  save(forSend = false): Promise<void> {
    return this.turn(async () => {
      try {
        await this.saveNow(forSend);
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

  private async saveNow(forSend: boolean): Promise<void> {
    for (let attempt = 0; ; attempt++) {
      const a = this.agreed;
      const cur = this.box;
      if (!a || (cur.text === a.text && sameIds(cur.images, a.images) && cur.variant === a.variant)) return;
      this.inflight = cur.text;
      try {
        const answer = await this.server.save({ prompt: cur.text, variant: cur.variant, image_ids: cur.images, version: a.version });
        if (!this.agreed || answer.version >= this.agreed.version) this.agreed = agreedOf(answer);
        return;
      } catch (e) {
        if (!(e instanceof ApiError) || e.status !== 409) throw e;
        // The box stays unsaved and says so; the next keystroke tries again.
        if (attempt + 1 >= SAVE_ATTEMPTS) return;
        // Someone saved first (or queued): merge with what they saved and try again.
        const remote = await this.server.read();
        if (remote.queued) throw e;
        this.settleSend(remote);
        // The socket may have brought this version, or a later one, into the box while
        // the requests were out: the base is what the box holds now, not what it held.
        const base = this.agreed;
        if (!base || remote.version <= base.version) continue;
        if (emptiedBySend(remote) && remote.prompt !== base.text) {
          // A message went out from elsewhere: this text was not part of it and is saved whole.
          this.agreed = agreedOf(remote);
          if (!forSend && !this.sending && this.box.text.trim()) this.view.notSent(true);
          continue;
        }
        const merged = mergeDraft(base.text, this.box.text, remote.prompt);
        if (merged !== this.box.text) this.markMerged();
        this.agreed = agreedOf(remote);
        this.showRemote(merged);
      }
    }
  }

  /**
   * Sends exactly `prompt`, the text the user saw, or nothing and rejects: with
   * `ChangedElsewhere` when another window's text got into it unseen. While the agent
   * runs, the draft is saved and queued instead.
   */
  async send(prompt: string, running: boolean): Promise<void> {
    if (this.rewritten) {
      this.rewritten = false;
      throw new ChangedElsewhere();
    }
    // Direct only from the request on: until then another window's text is merged into
    // the box as ever, and a send that would carry it unseen is refused.
    const sending: Sending = { prompt, direct: false, stripped: false, merged: false };
    this.sending = sending;
    try {
      if (running) {
        // A save on its way settles which version of the draft this text was made from.
        await this.save(true);
        // The save may have had to merge with another window's draft: what would be
        // queued is then not what the user sent.
        const a = this.agreed;
        if (this.rewritten || !a || a.text !== prompt) throw new ChangedElsewhere();
        await this.server.queue(a.version);
        return;
      }
      // After the saves on their way, which settle the version this text was made from.
      await this.turn(() => this.sendNow(sending));
    } catch (e) {
      if (e instanceof ChangedElsewhere) this.rewritten = false;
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
    sending.base = base?.version;
    // Only the version this text was made from is emptied: a draft another window
    // saved since keeps that window's text.
    try {
      await this.server.followUp({ prompt, variant: this.box.variant, image_ids: images.length ? images : null, draft_version: base?.version });
    } catch (e) {
      // Not sent: the user's text comes back, should another window's draft have
      // taken its place on screen meanwhile.
      if (this.box.text !== prompt) this.showRemote(prompt);
      throw e;
    }
    if (sending.stripped) return;
    if (this.box.text === prompt) {
      if (this.agreed === base) this.agreed = base && { ...base, text: "", images: [] };
      this.showRemote("", []);
      this.view.settled();
    } else if (this.agreed === base && base) {
      // Typed during the send, and no frame since: whether the sent text left the draft
      // is told by the next version of it. Until then the box keeps it all.
      this.afterSend = { base: base.version, prompt };
    }
    // Otherwise the box holds what the draft brought in meanwhile, which stays.
  }

  /**
   * Given a version after the one a send went out from: when an emptying came since,
   * the sent text left the draft, and it leaves the box too (what was typed during the
   * send stays); otherwise the draft kept it, and the box is merged with it as ever.
   */
  private settleSend(draft: FollowUpDraft): void {
    const after = this.afterSend;
    if (!after || draft.version <= after.base) return;
    this.afterSend = null;
    if (draft.sent_version == null || draft.sent_version <= after.base || !this.agreed) return;
    this.agreed = { ...this.agreed, text: "", images: [] };
    this.showRemote(mergeDraft(after.prompt, this.box.text, ""), []);
    this.view.scheduleSave();
  }

  /** The save to make as the page goes away, if the box holds text the draft lacks. */
  leaving(): { prompt: string; version: number } | null {
    const a = this.agreed;
    if (!a || this.box.text === a.text) return null;
    return { prompt: this.box.text, version: a.version };
  }
}
