import { useCallback, useEffect, useRef, useState } from "react";
import { ApiError, chats, images as imageApi } from "../api";
import { useT } from "../i18n";
import { useInfo } from "../api";
import { ErrorBanner } from "../views/common";
import { agentIsRunning } from "./agentRun";
import { emptiedBySend, mergeDraft } from "./draft";
import { StopButton } from "./StopButton";
import { useDraft } from "../live/documents";
import type { ExecutionProcess } from "../api/types";
import type { ExecutorProfileId } from "../api/types";
import { variantName, variantsOf } from "../lib/names";

const SAVE_DELAY = 400;

const sameIds = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((x, i) => x === b[i]);

/**
 * The follow-up composer of one chat. What the user types is saved as the
 * chat's draft shortly after they stop, so a reload or a second window keeps
 * it; a save that meets a newer version merges both texts and saves again.
 * What Send sends is the text on screen as the user last saw it: a text that
 * another window's change rewrote since is not sent until the user confirms it.
 * A message sent from elsewhere empties the shared draft, but it is not an edit
 * of this window's text: text typed here that was not part of it stays whole,
 * and the composer says it was not sent.
 * While the chat's agent runs, sending queues the draft: the server sends it
 * when the run ends, and the draft socket shows it queued until then.
 */
export function Composer(props: { chatId: string; profile: ExecutorProfileId | null; processes: readonly ExecutionProcess[] }) {
  const t = useT();
  const info = useInfo();
  const { chatId } = props;
  const agent = props.profile?.executor;
  // A draft that names no variant follows the chat's own: a follow-up runs what the chat ran.
  const ownVariant = props.profile?.variant ?? null;
  const draft = useDraft(chatId);
  const [text, setText] = useState("");
  const [variant, setVariant] = useState<string | null>(ownVariant);
  const variantTouched = useRef(false);
  const [images, setImages] = useState<string[]>([]);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const [saved, setSaved] = useState(true);
  // What the server holds as far as this editor knows: the base of a merge.
  const agreed = useRef<{ text: string; version: number; images: string[]; variant: string | null } | null>(null);
  // What is on screen or on its way there. Kept by the setters below, never by a
  // render: a draft that comes in (a render of its own, ahead of a text set but not
  // yet drawn) is weighed against what the user will see, not what was last drawn.
  const latest = useRef({ text: "", images: [] as string[], variant });
  latest.current.variant = variant;
  const show = useCallback((next: string, nextImages?: string[]) => {
    latest.current = { ...latest.current, text: next, ...(nextImages ? { images: nextImages } : {}) };
    setText(next);
    if (nextImages) setImages(nextImages);
  }, []);
  const changeImages = useCallback((change: (current: string[]) => string[]) => {
    const next = change(latest.current.images);
    latest.current = { ...latest.current, images: next };
    setImages(next);
  }, []);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  const saving = useRef<Promise<void> | null>(null);
  const inflight = useRef<string | null>(null);
  // Set when a merge with another window's draft rewrote the text since the user last typed.
  const rewritten = useRef(false);
  // The send under way: a direct one goes out whatever the draft does meanwhile.
  const sending = useRef<{ prompt: string; direct: boolean } | null>(null);
  // Another window's message went out and this window's own text was kept, unsent.
  const [notSent, setNotSent] = useState(false);
  const queued = draft?.queued ?? false;
  const running = agentIsRunning(props.processes);

  // A draft from the server: adopt it where the user has not typed, merge where they have.
  useEffect(() => {
    if (!draft) return;
    const a = agreed.current;
    if (a && draft.version <= a.version) return;
    const remoteImages = draft.image_ids ?? [];
    const cur = latest.current;
    const remoteVariant = draft.variant ?? null;
    // Our own save, seen on the socket before its answer came back: nothing to merge.
    if (a && (draft.prompt === inflight.current || draft.prompt === cur.text)) {
      agreed.current = { text: draft.prompt, version: draft.version, images: remoteImages, variant: remoteVariant };
      return;
    }
    // The text on screen is on its way to the agent: whatever the draft holds now is
    // another window's, not an edit of it.
    const goingOut = sending.current?.direct === true && sending.current.prompt === cur.text;
    if (a && emptiedBySend(draft) && draft.prompt !== a.text) {
      agreed.current = { text: draft.prompt, version: draft.version, images: remoteImages, variant: remoteVariant };
      const own = (cur.text !== a.text || !sameIds(cur.images, a.images)) && cur.text.trim() !== "";
      if (own && !goingOut) {
        // Typed here since this window last agreed with the draft: not what was sent.
        if (!sending.current) {
          setNotSent(true);
          scheduleSave();
        }
        return;
      }
      show("", []);
      // What a save was pending for went out: the box and the draft agree again.
      clearTimeout(timer.current);
      setSaved(true);
      return;
    }
    if (remoteVariant !== null && (!a || !variantTouched.current)) setVariant(remoteVariant);
    if (!a || goingOut || (cur.text === a.text && sameIds(cur.images, a.images))) {
      show(draft.prompt, remoteImages);
    } else {
      const merged = mergeDraft(a.text, cur.text, draft.prompt);
      if (merged !== cur.text) rewritten.current = true;
      show(merged, [...new Set([...remoteImages, ...cur.images])]);
    }
    agreed.current = { text: draft.prompt, version: draft.version, images: remoteImages, variant: remoteVariant };
  }, [draft]);

  const save = useCallback(async (forSend = false): Promise<void> => {
    if (saving.current) await saving.current;
    const run = async () => {
      for (let attempt = 0; attempt < 4; attempt++) {
        const a = agreed.current;
        const cur = latest.current;
        if (!a || (cur.text === a.text && sameIds(cur.images, a.images) && cur.variant === a.variant)) return;
        inflight.current = cur.text;
        try {
          const answer = await chats.saveDraft(chatId, {
            prompt: cur.text,
            variant: cur.variant,
            image_ids: cur.images,
            version: a.version,
          });
          if (!agreed.current || answer.version >= agreed.current.version) {
            agreed.current = { text: answer.prompt, version: answer.version, images: answer.image_ids ?? [], variant: answer.variant ?? null };
          }
          return;
        } catch (e) {
          if (!(e instanceof ApiError) || e.status !== 409) throw e;
          // Someone saved first (or queued): merge with what they saved and try again.
          const remote = await chats.draft(chatId);
          if (remote.queued) throw e;
          if (emptiedBySend(remote) && remote.prompt !== a.text) {
            // A message went out from elsewhere: this text was not part of it and is saved whole.
            agreed.current = { text: remote.prompt, version: remote.version, images: remote.image_ids ?? [], variant: remote.variant };
            if (!forSend && !sending.current && latest.current.text.trim()) setNotSent(true);
            continue;
          }
          const merged = mergeDraft(a.text, latest.current.text, remote.prompt);
          if (merged !== latest.current.text) rewritten.current = true;
          agreed.current = { text: remote.prompt, version: remote.version, images: remote.image_ids ?? [], variant: remote.variant };
          show(merged);
        }
      }
    };
    const p = run();
    saving.current = p;
    try {
      await p;
      setSaved(latest.current.text === agreed.current?.text);
    } finally {
      inflight.current = null;
      if (saving.current === p) saving.current = null;
    }
  }, [chatId]);

  const scheduleSave = useCallback(() => {
    setSaved(false);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      save().catch(setError);
    }, SAVE_DELAY);
  }, [save]);

  // Leaving the page with unsaved text: one last save that outlives the page.
  useEffect(() => {
    const leave = () => {
      const a = agreed.current;
      const cur = latest.current;
      if (!a || cur.text === a.text || queued) return;
      void chats.saveDraft(chatId, { prompt: cur.text, version: a.version }, true).catch(() => undefined);
    };
    window.addEventListener("pagehide", leave);
    return () => {
      window.removeEventListener("pagehide", leave);
      clearTimeout(timer.current);
    };
  }, [chatId, queued]);

  const send = async () => {
    // Exactly this text goes out, or nothing does and the page says why.
    const prompt = text;
    if (!prompt.trim()) return;
    setError(null);
    setNotSent(false);
    clearTimeout(timer.current);
    const changedElsewhere = () => {
      rewritten.current = false;
      return new Error(t("composer.changedElsewhere"));
    };
    if (rewritten.current) {
      setError(changedElsewhere());
      return;
    }
    setBusy(true);
    sending.current = { prompt, direct: !running };
    try {
      // A save on its way settles which version of the draft this text was made from.
      if (saving.current) await saving.current.catch(() => undefined);
      if (rewritten.current) throw changedElsewhere();
      if (running) {
        await save(true);
        // The save may have had to merge with another window's draft: what would be
        // queued is then not what the user sent.
        const a = agreed.current;
        if (rewritten.current || !a || a.text !== prompt) throw changedElsewhere();
        await chats.queueDraft(chatId, { queued: true, expected_version: a.version });
      } else {
        const base = agreed.current;
        // Only the version this text was made from is emptied: a draft another window
        // saved since keeps that window's text.
        try {
          await chats.followUp(chatId, { prompt, variant, image_ids: images.length ? images : null, draft_version: base?.version });
        } catch (e) {
          // Not sent: the user's text comes back, should another window's draft have
          // taken its place on screen meanwhile.
          if (latest.current.text !== prompt) show(prompt);
          throw e;
        }
        if (agreed.current === base) agreed.current = base && { ...base, text: "", images: [] };
        // What the draft brought in meanwhile, or what was typed during the send, stays.
        if (latest.current.text === prompt) {
          show("", []);
          setSaved(true);
        }
      }
    } catch (e) {
      setError(e);
    } finally {
      sending.current = null;
      setBusy(false);
    }
  };

  const unqueue = async () => {
    setBusy(true);
    setError(null);
    try {
      await chats.queueDraft(chatId, { queued: false, expected_queued: true });
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  const attach = async (files: FileList | null) => {
    if (!files?.length) return;
    setError(null);
    try {
      const ids = await Promise.all([...files].map(imageApi.upload));
      changeImages((cur) => [...cur, ...ids]);
      scheduleSave();
    } catch (e) {
      setError(e);
    }
  };

  const variants = variantsOf(info.data?.executors, agent);
  return (
    <form
      className="composer"
      data-chat-id={chatId}
      aria-label={t("composer.title")}
      onSubmit={(e) => {
        e.preventDefault();
        void send();
      }}
    >
      {queued && (
        <div className="queued" role="status" data-testid="queued">
          <strong>{t("composer.queued")}</strong> <span className="queued-text">{draft?.prompt}</span>
          <button type="button" onClick={() => void unqueue()} disabled={busy}>
            {t("composer.edit")}
          </button>
        </div>
      )}
      <label className="composer-field">
        <span className="sr-only">{t("composer.label")}</span>
        <textarea
          value={queued ? "" : text}
          rows={3}
          readOnly={queued}
          placeholder={running ? t("composer.placeholderRunning") : t("composer.placeholder")}
          data-testid="composer-input"
          onChange={(e) => {
            rewritten.current = false;
            setNotSent(false);
            show(e.target.value);
            scheduleSave();
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter" && (e.metaKey || e.ctrlKey)) {
              e.preventDefault();
              void send();
            }
          }}
        />
      </label>
      {images.length > 0 && (
        <ul className="attachments" aria-label={t("composer.images")}>
          {images.map((id) => (
            <li key={id}>
              <img src={imageApi.fileUrl(id)} alt={t("composer.image")} />
              <button
                type="button"
                aria-label={t("composer.removeImage")}
                onClick={() => {
                  changeImages((cur) => cur.filter((x) => x !== id));
                  scheduleSave();
                }}
              >
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      {notSent && (
        <p className="muted" role="status" data-testid="not-sent">
          {t("composer.notSent")}
        </p>
      )}
      <ErrorBanner error={error} />
      <div className="composer-bar">
        <label className="file-button">
          <span>{t("composer.attach")}</span>
          <input type="file" accept="image/*" multiple className="sr-only" onChange={(e) => void attach(e.target.files)} disabled={queued} />
        </label>
        {variants.length > 1 && (
          <label className="inline">
            <span>{t("composer.variant")}</span>
            <select
              value={variant ?? "DEFAULT"}
              data-testid="composer-variant"
              onChange={(e) => {
                variantTouched.current = true;
                setVariant(e.target.value);
                scheduleSave();
              }}
              disabled={queued}
            >
              {variants.map((v) => (
                <option key={v} value={v}>
                  {variantName(info.data?.executors, agent, v)}
                </option>
              ))}
            </select>
          </label>
        )}
        <span className="muted save-state" data-testid="draft-state" aria-live="polite">
          {saved ? t("composer.saved") : t("composer.saving")}
        </span>
        {running && (
          <StopButton chatId={chatId} onError={setError} />
        )}
        <button type="submit" className="primary" disabled={busy || queued || !text.trim()}>
          {running ? t("composer.queue") : t("composer.send")}
        </button>
      </div>
    </form>
  );
}
