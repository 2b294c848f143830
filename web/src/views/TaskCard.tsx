import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState, type DragEvent, type KeyboardEvent } from "react";
import { createPortal } from "react-dom";
import { Link } from "wouter";
import { usePlural, useT } from "../i18n";
import { waitingOf } from "../lib/waiting";
import { agentLabel, TASK_DRAG_TYPE } from "../lib/board";
import { useInfo } from "../api";
import { TASK_STATUSES, type Task, type TaskStatus } from "../api/types";

export interface CardActions {
  start(task: Task): void;
  move(task: Task, status: TaskStatus): void;
  archive(task: Task): void;
  unarchive(task: Task): void;
  remove(task: Task): void;
}

/** One word for where a task's work stands, beside the column's own status. */
function stateOf(task: Task): "running" | "failed" | "attention" | "idle" | null {
  // A run that waits for the user's approval is not at work: the card says what it waits for.
  if (task.has_in_progress_chat) return waitingOf(task)?.kind === "approval" ? "attention" : "running";
  if (task.last_chat_failed) return "failed";
  if (waitingOf(task)) return "attention";
  if (!task.is_started && !task.archived_at) return "idle";
  return null;
}

// Memoised on the task object: the live map keeps every untouched task's
// object, so a patch to one task renders one card.
export const TaskCard = memo(function TaskCard({
  task,
  actions,
  draggable = false,
  onDragStart,
  onDragEnd,
}: {
  task: Task;
  actions: CardActions;
  draggable?: boolean;
  onDragStart?: (task: Task) => void;
  onDragEnd?: () => void;
}) {
  const t = useT();
  const agent = agentLabel(task, useInfo().data?.executors);
  const waiting = waitingOf(task);
  const plural = usePlural();
  const state = stateOf(task);
  const dragStart = (e: DragEvent) => {
    e.dataTransfer.setData(TASK_DRAG_TYPE, task.id);
    e.dataTransfer.effectAllowed = "move";
    onDragStart?.(task);
  };
  return (
    <article
      className="card"
      data-testid="task-card"
      data-task-id={task.id}
      data-status={task.status}
      aria-label={task.title}
      draggable={draggable || undefined}
      onDragStart={draggable ? dragStart : undefined}
      onDragEnd={draggable ? onDragEnd : undefined}
    >
      <h3 className="card-title">
        <Link
          href={`/tasks/${task.id}`}
          draggable={false}
          aria-keyshortcuts={draggable ? "Shift+ArrowLeft Shift+ArrowRight ArrowUp ArrowDown" : undefined}
          aria-describedby={draggable ? "board-move-hint" : undefined}
        >
          {task.title}
        </Link>
      </h3>
      <div className="card-line">
        {agent && <span className="card-agent">{agent}</span>}
        {state === "running" && (
          <span className="badge running" data-testid="running">
            {t("card.running")}
          </span>
        )}
        {state === "failed" && <span className="badge failed">{t("card.failed")}</span>}
        {state === "attention" && waiting && (
          <Link href={`/tasks/${task.id}`} className="badge attention" data-testid="waiting">
            {plural(`waiting.${waiting.kind}`, waiting.count)}
          </Link>
        )}
        {state === "idle" && <span className="badge">{t("card.notStarted")}</span>}
        <CardMenu task={task} actions={actions} />
      </div>
    </article>
  );
});

/**
 * The card's one menu: a button that opens a list of the card's actions in the
 * page's top layer, so that the scrolling column never clips it. Escape, a
 * click elsewhere or leaving it with Tab closes it and gives focus back.
 */
function CardMenu({ task, actions }: { task: Task; actions: CardActions }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const [at, setAt] = useState<{ top: number; left: number } | null>(null);

  const close = useCallback((refocus: boolean) => {
    setOpen(false);
    setAt(null);
    if (refocus) button.current?.focus();
  }, []);

  useLayoutEffect(() => {
    if (!open || !button.current) return;
    const r = button.current.getBoundingClientRect();
    const width = 208;
    setAt({ top: r.bottom + 4, left: Math.max(4, Math.min(window.innerWidth - width - 4, r.right - width)) });
  }, [open]);
  const placed = open && at !== null;
  useEffect(() => {
    if (placed) menu.current?.querySelector<HTMLElement>("button")?.focus();
  }, [placed]);
  useEffect(() => {
    if (!open) return;
    const away = (e: Event) => {
      const target = e.target as Node | null;
      if (target && (menu.current?.contains(target) || button.current?.contains(target))) return;
      close(false);
    };
    const gone = () => close(false);
    document.addEventListener("pointerdown", away, true);
    window.addEventListener("resize", gone);
    // A scroll of the column moves the button away from the list.
    document.addEventListener("scroll", away, true);
    return () => {
      document.removeEventListener("pointerdown", away, true);
      window.removeEventListener("resize", gone);
      document.removeEventListener("scroll", away, true);
    };
  }, [open, close]);

  const run = (action: () => void) => {
    close(true);
    action();
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      close(true);
      return;
    }
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    e.preventDefault();
    const items = [...(menu.current?.querySelectorAll<HTMLElement>("button") ?? [])];
    const i = items.indexOf(document.activeElement as HTMLElement);
    items[(i + (e.key === "ArrowDown" ? 1 : items.length - 1)) % items.length]?.focus();
  };

  return (
    <>
      <button
        ref={button}
        type="button"
        className="card-menu-button"
        aria-label={t("card.menu", { title: task.title })}
        aria-haspopup="true"
        aria-expanded={open}
        onClick={() => (open ? close(false) : setOpen(true))}
        data-testid="card-menu"
      >
        <span aria-hidden="true">⋯</span>
      </button>
      {open &&
        createPortal(
          <div
            ref={menu}
            className="card-menu"
            role="group"
            aria-label={t("card.menu", { title: task.title })}
            style={at ? { top: at.top, left: at.left } : { visibility: "hidden" }}
            onKeyDown={onKeyDown}
            onBlur={(e) => {
              const next = e.relatedTarget as Node | null;
              if (next && (menu.current?.contains(next) || next === button.current)) return;
              close(false);
            }}
          >
            {task.archived_at ? (
              <button type="button" onClick={() => run(() => actions.unarchive(task))}>
                {t("card.unarchive")}
              </button>
            ) : (
              <>
                {!task.is_started && !task.has_in_progress_chat && (
                  <button type="button" onClick={() => run(() => actions.start(task))}>
                    {t("card.start")}
                  </button>
                )}
                {TASK_STATUSES.filter((s) => s !== task.status).map((s) => (
                  <button key={s} type="button" onClick={() => run(() => actions.move(task, s))}>
                    {t("card.moveTo", { status: t(`status.${s}`) })}
                  </button>
                ))}
                <button type="button" onClick={() => run(() => actions.archive(task))}>
                  {t("card.archive")}
                </button>
              </>
            )}
            <button type="button" className="danger" onClick={() => run(() => actions.remove(task))}>
              {t("card.delete")}
            </button>
          </div>,
          // Inside the page's main landmark, where the card is, though out of the column that would clip it.
          document.getElementById("main") ?? document.body,
        )}
    </>
  );
}
