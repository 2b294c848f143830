import { useEffect, useRef, type ReactNode } from "react";
import { ApiError } from "../api";
import { editorFailure } from "../api/editorError";
import { useT } from "../i18n";

/**
 * Warns before unsaved changes are lost: on leaving or reloading the page (the
 * browser's own question) and on following a link inside the application,
 * where the user may stay.
 */
export function useUnsavedWarning(dirty: boolean, question: string) {
  useEffect(() => {
    if (!dirty) return;
    const unload = (e: BeforeUnloadEvent) => {
      e.preventDefault();
      e.returnValue = "";
    };
    const click = (e: MouseEvent) => {
      if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
      const link = (e.target as Element | null)?.closest?.("a[href]") as HTMLAnchorElement | null;
      if (!link || link.target === "_blank" || link.origin !== window.location.origin) return;
      if (link.pathname === window.location.pathname) return;
      if (!window.confirm(question)) {
        e.preventDefault();
        e.stopPropagation();
      }
    };
    window.addEventListener("beforeunload", unload);
    // Capturing, so the question comes before the router follows the link.
    document.addEventListener("click", click, true);
    return () => {
      window.removeEventListener("beforeunload", unload);
      document.removeEventListener("click", click, true);
    };
  }, [dirty, question]);
}

export function errorText(error: unknown): string {
  if (error instanceof ApiError) return error.message;
  if (error instanceof Error) return error.message;
  return String(error);
}

export function ErrorBanner({ error }: { error: unknown }) {
  const t = useT();
  if (!error) return null;
  const editor = error instanceof ApiError ? editorFailure(error.errorData) : null;
  if (editor)
    return (
      <div className="error" role="alert" data-testid="editor-error">
        <strong>{t("error.title")}: </strong>
        {editor.message}
        {editor.help && <p className="hint">{editor.help}</p>}
        {editor.installUrl && (
          <p>
            <a href={editor.installUrl} target="_blank" rel="noreferrer" data-testid="editor-install">
              {t("editor.download", { editor: editor.editor })}
            </a>
          </p>
        )}
      </div>
    );
  return (
    <div className="error" role="alert">
      <strong>{t("error.title")}: </strong>
      {errorText(error)}
    </div>
  );
}

/** A modal dialog on the native element: focus stays inside, Escape closes it. */
// The last element of the page itself (not of a dialog or a menu) that had the
// focus: where a dialog gives it back when what opened it has gone meanwhile
// (a menu's item, closed with its menu) or was no element at all (a shortcut).
let lastOnPage: HTMLElement | null = null;
if (typeof document !== "undefined") {
  document.addEventListener(
    "focusin",
    (e) => {
      const el = e.target;
      if (el instanceof HTMLElement && !el.closest("dialog, [role='menu']")) lastOnPage = el;
    },
    true,
  );
}

export function Dialog(props: { title: string; onClose: () => void; children: ReactNode; wide?: boolean }) {
  const ref = useRef<HTMLDialogElement>(null);
  const { onClose } = props;
  // The dialog leaves the page by unmounting, not by closing, and the browser
  // then puts focus on the body: give it back to what opened the dialog, or
  // else to where the user was on the page.
  useEffect(() => {
    const active = document.activeElement;
    const opener = active instanceof HTMLElement && active !== document.body ? active : null;
    const fallback = lastOnPage;
    return () => {
      for (const el of [opener, fallback]) {
        if (!el?.isConnected) continue;
        el.focus();
        if (document.activeElement === el) return;
      }
    };
  }, []);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (!el.open) {
      // The dialog's own focusing step honours the autofocus attribute (React
      // does not write it), so the marked field gets it before the dialog opens.
      el.querySelector("[data-autofocus]")?.setAttribute("autofocus", "");
      el.showModal();
    }
    const cancel = (e: Event) => {
      e.preventDefault();
      onClose();
    };
    el.addEventListener("cancel", cancel);
    return () => el.removeEventListener("cancel", cancel);
  }, [onClose]);
  return (
    <dialog ref={ref} className={props.wide ? "dialog wide" : "dialog"} aria-label={props.title}>
      <h2>{props.title}</h2>
      {props.children}
    </dialog>
  );
}

export function ConfirmDialog(props: {
  title: string;
  text: string;
  confirm: string;
  busy?: boolean;
  error?: unknown;
  onConfirm: () => void;
  onClose: () => void;
}) {
  const t = useT();
  return (
    <Dialog title={props.title} onClose={props.onClose}>
      <p>{props.text}</p>
      <ErrorBanner error={props.error} />
      <div className="actions">
        <button type="button" onClick={props.onClose} data-autofocus>
          {t("common.cancel")}
        </button>
        <button type="button" className="danger" disabled={props.busy} onClick={props.onConfirm}>
          {props.confirm}
        </button>
      </div>
    </Dialog>
  );
}
