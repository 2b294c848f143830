import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { del, get, post, put, qs } from "../api";
import { useT } from "../i18n";
import { columnsOf, shortcutOf } from "../lib/board";
import { keys, useProjects } from "../lib/queries";
import { useTaskStream } from "../live/useTaskStream";
import { TASK_STATUSES, type Task, type TaskStatus } from "../types";
import { ConfirmDialog, ErrorBanner } from "./common";
import { CreateTaskDialog } from "./CreateTaskDialog";
import { TaskCard, type CardActions } from "./TaskCard";
import { Spotlight } from "./Spotlight";

// A column renders its newest cards first and more on request, so a board of
// thousands of tasks opens as fast as one of a few hundred.
const PAGE = 20;

function Column({ status, tasks, actions }: { status: TaskStatus; tasks: Task[]; actions: CardActions }) {
  const t = useT();
  const [limit, setLimit] = useState(PAGE);
  const shown = tasks.length > limit ? tasks.slice(0, limit) : tasks;
  return (
    <section className="column" aria-labelledby={`col-${status}`} data-testid={`column-${status}`}>
      <h2 id={`col-${status}`}>
        {t(`status.${status}`)} <span className="count" data-testid="column-count">{tasks.length}</span>
      </h2>
      {tasks.length === 0 && <p className="muted">{t("board.emptyColumn")}</p>}
      {shown.map((task) => (
        <TaskCard key={task.id} task={task} actions={actions} />
      ))}
      {tasks.length > shown.length && (
        <button className="more" onClick={() => setLimit((n) => n + PAGE * 4)}>
          {t("board.showMore", { count: tasks.length - shown.length })}
        </button>
      )}
    </section>
  );
}

export function BoardPage({ projectId }: { projectId: string }) {
  const t = useT();
  const client = useQueryClient();
  const projects = useProjects();
  const project = projects.data?.find((p) => p.id === projectId);
  const { tasks, loaded } = useTaskStream(projectId);
  const [search, setSearch] = useState("");
  const [creating, setCreating] = useState(false);
  const [showArchived, setShowArchived] = useState(false);
  const [deleting, setDeleting] = useState<Task | null>(null);
  const searchRef = useRef<HTMLInputElement>(null);

  const archived = useQuery({
    queryKey: keys.archived(projectId),
    enabled: showArchived,
    queryFn: () => get<Task[]>(`/api/tasks/archived${qs({ project_id: projectId })}`),
  });

  const action = useMutation({
    mutationFn: (run: () => Promise<unknown>) => run(),
    onSuccess: () => void client.invalidateQueries({ queryKey: keys.archived(projectId) }),
  });
  const run = action.mutate;
  const actions = useMemo<CardActions>(
    () => ({
      start: (task) =>
        run(() => post(`/api/tasks/${task.id}/start`, task.default_executor_profile_id ? { executor_profile_id: task.default_executor_profile_id } : {})),
      setStatus: (task, status: TaskStatus) => run(() => put(`/api/tasks/${task.id}`, { status })),
      archive: (task) => run(() => post(`/api/tasks/${task.id}/archive`)),
      unarchive: (task) => run(() => post(`/api/tasks/${task.id}/unarchive`)),
      remove: (task) => setDeleting(task),
    }),
    [run],
  );
  const remove = useMutation({
    mutationFn: (task: Task) => del(`/api/tasks/${task.id}`),
    onSuccess: () => {
      setDeleting(null);
      void client.invalidateQueries({ queryKey: keys.archived(projectId) });
    },
  });

  const onKey = useCallback((e: KeyboardEvent) => {
    const shortcut = shortcutOf(e);
    if (!shortcut || document.querySelector("dialog[open]")) return;
    e.preventDefault();
    if (shortcut === "create") setCreating(true);
    else searchRef.current?.focus();
  }, []);
  useEffect(() => {
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onKey]);

  const columns = useMemo(() => columnsOf(tasks, search), [tasks, search]);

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
        />
        <button onClick={() => setShowArchived((v) => !v)}>{showArchived ? t("board.hideArchived") : t("board.showArchived")}</button>
        <button className="primary" onClick={() => setCreating(true)} aria-keyshortcuts="c">
          {t("board.newTask")}
        </button>
      </div>
      <p className="muted hint">{t("shortcuts.hint")}</p>
      <Spotlight text={search} />
      <ErrorBanner error={action.error ?? archived.error} />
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
        <div className="board" data-testid="board">
          {TASK_STATUSES.map((status) => (
            <Column key={status} status={status} tasks={columns[status]} actions={actions} />
          ))}
        </div>
      )}
      {creating && <CreateTaskDialog projectId={projectId} onClose={() => setCreating(false)} />}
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
