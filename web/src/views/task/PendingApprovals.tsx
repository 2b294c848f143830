import { useEffect, useMemo, useRef, useState } from "react";
import { Link } from "wouter";
import { useT } from "../../i18n";
import { usePendingApprovals } from "../../live/documents";
import { sortApprovals } from "../../live/approvals";
import { focusApproval } from "../../lib/focus";

/**
 * The header's list of tool uses waiting for the user, across all tasks. It
 * reads the server's list of pending approvals alone: the conversations they
 * come from are read only by the page that shows them.
 */
export function PendingApprovals() {
  const t = useT();
  const approvals = usePendingApprovals();
  const pending = useMemo(() => sortApprovals(approvals), [approvals]);
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!open) return;
    const close = (e: MouseEvent | KeyboardEvent) => {
      if (e instanceof KeyboardEvent) {
        if (e.key !== "Escape") return;
        // The list's links go with it: the focus goes back to the button, not to the body.
        if (box.current?.contains(document.activeElement)) button.current?.focus();
        setOpen(false);
      } else if (!box.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", close);
    document.addEventListener("keydown", close);
    return () => {
      document.removeEventListener("mousedown", close);
      document.removeEventListener("keydown", close);
    };
  }, [open]);

  if (pending.length === 0) return null;
  return (
    <div className="approvals-indicator" ref={box}>
      <button ref={button} className="attention-button" aria-expanded={open} onClick={() => setOpen((o) => !o)} data-testid="pending-approvals">
        {t("approvals.count", { count: pending.length })}
      </button>
      {open && (
        <ul className="approvals-list" aria-label={t("approvals.title")}>
          {pending.map((p) => (
            <li key={p.id}>
              {p.task_id ? (
                <Link
                  href={`/tasks/${p.task_id}`}
                  onClick={() => {
                    setOpen(false);
                    focusApproval(p.id);
                  }}
                >
                  <strong>{p.task_title ?? p.task_id}</strong>
                  <span className="muted">
                    {p.tool_name} {p.content}
                  </span>
                </Link>
              ) : (
                <span className="muted">
                  {p.tool_name} {p.content}
                </span>
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
