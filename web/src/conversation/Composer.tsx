import { useCallback, useEffect, useRef, useState } from "react";
import { chats, images as imageApi } from "../api";
import { useT } from "../i18n";
import { useInfo } from "../api";
import { ErrorBanner } from "../views/common";
import { agentIsRunning } from "./agentRun";
import { ChangedElsewhere, DraftAutosave, DraftEditor, type DraftServer } from "./draftSync";
import { StopButton } from "./StopButton";
import { MentionTextarea } from "./MentionPicker";
import { useDraft } from "../live/documents";
import type { ExecutionProcess } from "../api/types";
import type { ExecutorProfileId } from "../api/types";
import { variantName, variantsOf } from "../lib/names";

const SAVE_DELAY = 400;

/**
 * The follow-up composer of one chat. What the user types is saved as the
 * chat's draft shortly after they stop, so a reload or a second window keeps
 * it; a save that meets a newer version merges both texts and saves again.
 * What Send sends is the text on screen as the user last saw it: a text that
 * another window's change rewrote since is not sent until the user confirms it.
 * A message sent from elsewhere empties the shared draft, but it is not an edit
 * of this window's text: what went out leaves every box, what was typed here that
 * was not part of it stays, and the composer says, until the user acts on it, that
 * this text was not sent.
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
  const [images, setImages] = useState<string[]>([]);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const [saved, setSaved] = useState(true);
  // Another window's message went out and this window's own text was kept, unsent.
  const [notSent, setNotSent] = useState(false);
  const editorRef = useRef<DraftEditor>();
  const autosaveRef = useRef<DraftAutosave>();
  const scheduleSave = useCallback(() => {
    setSaved(false);
    autosaveRef.current!.schedule();
  }, []);
  if (!editorRef.current) {
    const server: DraftServer = {
      save: (body) => chats.saveDraft(chatId, body),
      read: () => chats.draft(chatId),
      followUp: (body) => chats.followUp(chatId, body),
      queue: (expected_version) => chats.queueDraft(chatId, { queued: true, expected_version }),
    };
    editorRef.current = new DraftEditor(
      server,
      {
        show: (next, nextImages) => {
          setText(next);
          if (nextImages) setImages(nextImages);
        },
        variant: setVariant,
        notSent: setNotSent,
        scheduleSave: () => scheduleSave(),
        settled: () => {
          // What a save was pending for went out: the box and the draft agree again.
          autosaveRef.current!.cancel();
          setSaved(true);
        },
      },
      ownVariant,
    );
    autosaveRef.current = new DraftAutosave(editorRef.current, SAVE_DELAY, setSaved, setError);
  }
  const editor = editorRef.current;
  const autosave = autosaveRef.current!;
  const queued = draft?.queued ?? false;
  const running = agentIsRunning(props.processes);

  useEffect(() => {
    if (draft) editor.received(draft);
  }, [draft, editor]);

  // Leaving the page with unsaved text, images or variant: one last save that outlives the page.
  useEffect(() => {
    const leave = () => {
      const last = editor.leaving();
      if (!last || queued) return;
      void chats.saveDraft(chatId, last, true).catch(() => undefined);
    };
    window.addEventListener("pagehide", leave);
    return () => window.removeEventListener("pagehide", leave);
  }, [chatId, queued, editor]);

  // The composer goes (another chat opened): a save that is due is made, not dropped.
  useEffect(() => () => autosave.close(), [autosave]);

  const send = async () => {
    // Exactly this text goes out, or nothing does and the page says why.
    const prompt = text;
    if (!prompt.trim()) return;
    setError(null);
    setNotSent(false);
    autosave.cancel();
    setBusy(true);
    try {
      await editor.send(prompt, running);
    } catch (e) {
      setError(e instanceof ChangedElsewhere ? new Error(t("composer.changedElsewhere")) : e);
    } finally {
      setSaved(editor.saved);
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
      editor.changeImages((cur) => [...cur, ...ids]);
      setImages(editor.box.images);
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
        <MentionTextarea
          chatId={chatId}
          value={text}
          rows={3}
          placeholder={queued ? t("composer.placeholderQueued") : running ? t("composer.placeholderRunning") : t("composer.placeholder")}
          data-testid="composer-input"
          onChange={(e) => {
            setText(editor.typedOver(text, e.target.value));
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
                  editor.changeImages((cur) => cur.filter((x) => x !== id));
                  setImages(editor.box.images);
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
        <div className="muted row" role="status" data-testid="not-sent">
          <p>{t("composer.notSent")}</p>
          <button type="button" onClick={() => setNotSent(false)}>
            {t("composer.notSentDismiss")}
          </button>
        </div>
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
                editor.chooseVariant(e.target.value);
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
          {saved ? t("composer.saved") : queued ? t("composer.keptHere") : t("composer.saving")}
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
