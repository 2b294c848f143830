import { lazy, memo, Suspense, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type DragEvent, type FocusEvent, type KeyboardEvent } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useT } from "../i18n";
import { columnsOf, neighbourColumn, settleMoves, shortcutOf, TASK_DRAG_TYPE, type PendingMove } from "../lib/board";
import { keys, tasks as taskApi, useProjects } from "../api";
import { useProjectTasks } from "../live/documents";
import { TASK_STATUSES, type Task, type TaskStatus } from "../api/types";
import { ConfirmDialog, ErrorBanner, errorText } from "./common";
import { TaskCard, type CardActions } from "./TaskCard";
import { Spotlight } from "./Spotlight";
import { useLocation } from "wouter";
import { taskPath } from "../lib/newTask";

/** A card's height plus the gap below it; cards have a fixed height, so nothing is measured. */
// The dialogs load when first opened: the board's first paint does not wait for them.
const CreateTaskDialog = lazy(() => import("./CreateTaskDialog").then((m) => ({ default: m.CreateTaskDialog })));
const StartTaskDialog = lazy(() => import("./StartTaskDialog").then((m) => ({ default: m.StartTaskDialog })));

const PITCH = 64;

interface ColumnProps {
  status: TaskStatus;
  tasks: Task[];
  actions: CardActions;
  /** The card that should have the keyboard focus once it is on screen. */
  focusId: string | null;
  onFocused: () => void;
  onCardKey: (e: KeyboardEvent, status: TaskStatus, index: number) => void;
  dragging: Task | null;
  onDragStart: (task: Task) => void;
  onDragEnd: () => void;
  onDrop: (taskId: string, status: TaskStatus) => void;
}

/**
 * One status column: its cards in a list of their own that scrolls, drawn
 * only where they are on screen, so that a column of thousands of cards costs
 * what one of a dozen costs, and every card is reached by scrolling.
 */
const Column = memo(function Column(props: ColumnProps) {
  const { status, tasks, focusId, onFocused } = props;
  const t = useT();
  const scroller = useRef<HTMLDivElement>(null);
  const [over, setOver] = useState(false);
  const getScrollElement = useCallback(() => scroller.current, []);
  const estimateSize = useCallback(() => PITCH, []);
  const getItemKey = useCallback((i: number) => tasks[i]!.id, [tasks]);
  const virtualizer = useVirtualizer({
    count: tasks.length,
    getScrollElement,
    estimateSize,
    getItemKey,
    overscan: 4,
    // The columns sit side by side at the top of the page: draw the first
    // screen before the element has been measured.
    initialRect: { width: 0, height: 720 },
  });

  const focusIndex = focusId ? tasks.findIndex((task) => task.id === focusId) : -1;
  useLayoutEffect(() => {
    if (focusIndex < 0) return;
    const link = scroller.current?.querySelector<HTMLElement>(`[data-task-id="${focusId}"] .card-title a`);
    if (link) {
      link.focus();
      onFocused();
    } else {
      virtualizer.scrollToIndex(focusIndex, { align: "auto" });
    }
  });

  const accepts = (e: DragEvent) => e.dataTransfer.types.includes(TASK_DRAG_TYPE);
  const dragOver = (e: DragEvent) => {
    if (!accepts(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = props.dragging?.status === status ? "none" : "move";
    if (!over) setOver(true);
  };
  const dragLeave = (e: DragEvent) => {
    if (!(e.currentTarget as Node).contains(e.relatedTarget as Node | null)) setOver(false);
  };
  const drop = (e: DragEvent) => {
    setOver(false);
    if (!accepts(e)) return;
    e.preventDefault();
    const id = e.dataTransfer.getData(TASK_DRAG_TYPE);
    if (id) props.onDrop(id, status);
  };

  const rows = virtualizer.getVirtualItems();
  return (
    <section
      className={over ? "column drop-target" : "column"}
      aria-labelledby={`col-${status}`}
      data-testid={`column-${status}`}
      onDragOver={dragOver}
      onDragEnter={dragOver}
      onDragLeave={dragLeave}
      onDrop={drop}
    >
      <h2 id={`col-${status}`}>
        {t(`status.${status}`)} <span className="count" data-testid="column-count">{tasks.length}</span>
      </h2>
      <div className="column-cards" ref={scroller} data-testid="column-cards">
        {tasks.length === 0 && <p className="muted">{t("board.emptyColumn")}</p>}
        <div role="list" aria-labelledby={`col-${status}`} style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
          {rows.map((row) => {
            const task = tasks[row.index]!;
            return (
              <div
                key={row.key}
                role="listitem"
                aria-setsize={tasks.length}
                aria-posinset={row.index + 1}
                className="card-slot"
                style={{ transform: `translateY(${row.start}px)` }}
                onKeyDown={(e) => props.onCardKey(e, status, row.index)}
              >
                <TaskCard task={task} actions={props.actions} draggable onDragStart={props.onDragStart} onDragEnd={props.onDragEnd} />
              </div>
            );
          })}
        </div>
      </div>
    </section>
  );
});

export function BoardPage({ projectId }: { projectId: string }) {
  const t = useT();
  const client = useQueryClient();
  const [, navigate] = useLocation();
  const projects = useProjects();
  const project = projects.data?.find((p) => p.id === projectId);
  const { tasks, loaded } = useProjectTasks(projectId);
  const [search, setSearch] = useState("");
  // The quick search shows while its box or its list has the focus, and whenever text is in the box.
  const [searching, setSearching] = useState(false);
  const leaveSearch = (e: FocusEvent) => {
    const to = e.relatedTarget as Element | null;
    if (!to?.closest('[data-testid="spotlight"], input.search')) setSearching(false);
  };
  const [creating, setCreating] = useState(false);
  const [showArchived, setShowArchived] = useState(false);
  const [deleting, setDeleting] = useState<Task | null>(null);
  const [starting, setStarting] = useState<Task | null>(null);
  const [moves, setMoves] = useState<Readonly<Record<string, PendingMove>>>({});
  const [moveError, setMoveError] = useState<unknown>(null);
  const [announcement, setAnnouncement] = useState("");
  const [focusId, setFocusState] = useState<string | null>(null);
  // The card the focus is on its way to. Until a column has scrolled it into
  // view and focused it, keys still reach the card it leaves: they count from
  // the card on the way, so that every press moves exactly one card.
  const focusTarget = useRef<string | null>(null);
  const setFocusId = useCallback((id: string | null) => {
    focusTarget.current = id;
    setFocusState(id);
  }, []);
  const [dragging, setDragging] = useState<Task | null>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  // A card the focus follows for a while: one just started, which the server moves to another column (its
  // card there is a new one: the focus would fall to the page's body). Not once the
  // user has put the focus elsewhere.
  const followed = useRef<{ id: string; from: Element | null; until: number } | null>(null);
  const [following, setFollowing] = useState(0);
  const followCard = useCallback((id: string, from: Element | null) => {
    followed.current = { id, from, until: performance.now() + 15_000 };
    setFollowing((n) => n + 1);
  }, []);
  useEffect(() => {
    const f = followed.current;
    if (!f) return;
    if (performance.now() > f.until) {
      followed.current = null;
      return;
    }
    if (!tasks[f.id]) return;
    const active = document.activeElement;
    if (active?.closest(`[data-task-id="${CSS.escape(f.id)}"]`)) return;
    if (!active || active === document.body || active === f.from) setFocusId(f.id);
    else followed.current = null;
  }, [tasks, following, setFocusId]);
  const openCreate = useCallback(() => setCreating(true), []);

  const archived = useQuery({
    queryKey: keys.archived(projectId),
    enabled: showArchived,
    queryFn: () => taskApi.archived(projectId),
  });

  // A move shows at once; the task-list stream then brings the server's word.
  useEffect(() => setMoves((m) => settleMoves(m, tasks)), [tasks]);
  const tasksRef = useRef(tasks);
  tasksRef.current = tasks;

  const move = useCallback(
    (task: Task, status: TaskStatus) => {
      const current = tasksRef.current[task.id] ?? task;
      if (current.status === status) return;
      setMoveError(null);
      const pending: PendingMove = { status, since: current.updated_at };
      setMoves((m) => ({ ...m, [task.id]: pending }));
      setAnnouncement(t("board.moved", { title: task.title, status: t(`status.${status}`) }));
      // Only this move's own entry is answered or taken back: a later move of the card has its own.
      const ours = (m: Readonly<Record<string, PendingMove>>) => m[task.id] === pending;
      taskApi.setStatus(task.id, status).then(
        () => setMoves((m) => (ours(m) ? { ...m, [task.id]: { ...pending, answered: true } } : m)),
        (error: unknown) => {
          setMoves((m) => {
            if (!ours(m)) return m;
            const next = { ...m };
            delete next[task.id];
            return next;
          });
          setMoveError(error);
          setAnnouncement(t("board.moveFailed", { title: task.title, error: errorText(error) }));
        },
      );
    },
    [t],
  );

  const action = useMutation({
    mutationFn: (run: () => Promise<unknown>) => run(),
    onSuccess: () => void client.invalidateQueries({ queryKey: keys.archived(projectId) }),
  });
  const run = action.mutate;
  const actions = useMemo<CardActions>(
    () => ({
      // The user picks the agent first; the task's own is chosen already.
      start: (task) => setStarting(task),
      move: (task, status) => {
        setFocusId(task.id);
        move(task, status);
      },
      archive: (task) => run(() => taskApi.archive(task.id)),
      unarchive: (task) => run(() => taskApi.unarchive(task.id)),
      remove: (task) => setDeleting(task),
    }),
    [run, move],
  );
  const remove = useMutation({
    mutationFn: (task: Task) => taskApi.remove(task.id),
    onSuccess: () => {
      setDeleting(null);
      void client.invalidateQueries({ queryKey: keys.archived(projectId) });
    },
  });

  const onKey = useCallback((e: globalThis.KeyboardEvent) => {
    const shortcut = shortcutOf(e);
    if (!shortcut || document.querySelector("dialog[open]")) return;
    e.preventDefault();
    if (shortcut === "create") openCreate();
    else searchRef.current?.focus();
  }, [openCreate]);
  useEffect(() => {
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onKey]);

  const columns = useMemo(() => columnsOf(tasks, search, moves), [tasks, search, moves]);
  const columnsRef = useRef(columns);
  columnsRef.current = columns;

  // On a card's link: the arrows walk the column, Shift with left or right
  // moves the card to the column beside it, and the focus goes with it.
  const onCardKey = useCallback(
    (e: KeyboardEvent, status: TaskStatus, index: number) => {
      if (!(e.target as HTMLElement).matches(".card-title a") || e.altKey || e.ctrlKey || e.metaKey) return;
      const list = columnsRef.current[status];
      const task = list[index];
      if (!task) return;
      if (!e.shiftKey && (e.key === "ArrowDown" || e.key === "ArrowUp")) {
        const pending = focusTarget.current ? list.findIndex((t) => t.id === focusTarget.current) : -1;
        const from = pending >= 0 ? pending : index;
        const next = list[from + (e.key === "ArrowDown" ? 1 : -1)];
        e.preventDefault();
        if (next) setFocusId(next.id);
        return;
      }
      if (e.shiftKey && (e.key === "ArrowRight" || e.key === "ArrowLeft")) {
        e.preventDefault();
        const target = neighbourColumn(status, e.key === "ArrowRight" ? 1 : -1);
        if (!target) return;
        setFocusId(task.id);
        move(task, target);
      }
    },
    [move],
  );
  const onFocused = useCallback(() => setFocusId(null), [setFocusId]);
  const onDrop = useCallback(
    (id: string, status: TaskStatus) => {
      const task = tasksRef.current[id];
      if (task) move(task, status);
    },
    [move],
  );
  const onDragEnd = useCallback(() => setDragging(null), []);

  return (
    <section className="page board-page">
      <div className="page-head">
        <h1>{project?.name ?? t("board.title")}</h1>
        <input
          ref={searchRef}
          type="search"
          className="search"
          placeholder={t("board.search")}
          aria-label={t("board.search")}
          aria-keyshortcuts="/"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
          onFocus={() => setSearching(true)}
          onBlur={leaveSearch}
          onKeyDown={(e) => {
            if (e.key === "Escape" && searching) setSearching(false);
          }}
        />
        <button onClick={() => setShowArchived((v) => !v)}>{showArchived ? t("board.hideArchived") : t("board.showArchived")}</button>
        <button className="primary" onClick={openCreate} aria-keyshortcuts="c">
          {t("board.newTask")}
        </button>
      </div>
      <p className="muted hint">
        {t("shortcuts.hint")} · <span id="board-move-hint">{t("board.moveHint")}</span>
      </p>
      <p className="sr-only" role="status" aria-live="polite" aria-atomic="true" data-testid="board-announcement">
        {announcement}
      </p>
      <Spotlight text={search} open={searching} onBlur={leaveSearch} />
      <ErrorBanner error={action.error ?? archived.error ?? moveError} />
      {!loaded && <p>{t("common.loading")}</p>}
      {showArchived ? (
        <section aria-label={t("board.archived")} className="archived">
          <h2>{t("board.archived")}</h2>
          {archived.data?.length === 0 && <p className="muted">{t("board.emptyColumn")}</p>}
          <div className="archived-list">
            {archived.data?.map((task) => <TaskCard key={task.id} task={task} actions={actions} />)}
          </div>
        </section>
      ) : (
        <div className={dragging ? "board dragging" : "board"} data-testid="board">
          {TASK_STATUSES.map((status) => (
            <Column
              key={status}
              status={status}
              tasks={columns[status]}
              actions={actions}
              focusId={focusId}
              onFocused={onFocused}
              onCardKey={onCardKey}
              dragging={dragging}
              onDragStart={setDragging}
              onDragEnd={onDragEnd}
              onDrop={onDrop}
            />
          ))}
        </div>
      )}
      <Suspense fallback={null}>
        {creating && (
          <CreateTaskDialog
            projectId={projectId}
            onClose={() => setCreating(false)}
            onCreated={(to) => navigate(taskPath(to))}
          />
        )}
        {starting && (
          <StartTaskDialog
            task={starting}
            onClose={() => setStarting(null)}
            // The card moves to another column once started: the focus follows it there.
            onStarted={() => followCard(starting.id, null)}
          />
        )}
      </Suspense>
      {deleting && (
        <ConfirmDialog
          title={t("card.delete")}
          text={t("card.deleteConfirm", { title: deleting.title })}
          confirm={t("common.delete")}
          busy={remove.isPending}
          error={remove.error}
          onConfirm={() => remove.mutate(deleting)}
          onClose={() => setDeleting(null)}
        />
      )}
    </section>
  );
}
