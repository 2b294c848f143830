import { memo } from "react";
import { Link } from "wouter";
import { usePlural, useT } from "../i18n";
import { waitingOf } from "../lib/waiting";
import { agentLabel } from "../lib/board";
import { TASK_STATUSES, type Task, type TaskStatus } from "../types";

export interface CardActions {
  start(task: Task): void;
  setStatus(task: Task, status: TaskStatus): void;
  archive(task: Task): void;
  unarchive(task: Task): void;
  remove(task: Task): void;
}

// Memoised on the task object: the live map keeps every untouched task's
// object, so a patch to one task renders one card.
export const TaskCard = memo(function TaskCard({ task, actions }: { task: Task; actions: CardActions }) {
  const t = useT();
  const agent = agentLabel(task);
  const waiting = waitingOf(task);
  const plural = usePlural();
  return (
    <article className="card" data-testid="task-card" data-task-id={task.id} data-status={task.status} aria-label={task.title}>
      <h3 className="card-title">
        <Link href={`/tasks/${task.id}`}>{task.title}</Link>
      </h3>
      {task.description && <p className="card-desc">{task.description}</p>}
      <div className="markers">
        {agent && <span className="badge">{agent}</span>}
        {task.has_in_progress_chat && (
          <span className="badge running" data-testid="running">
            {t("card.running")}
          </span>
        )}
        {task.last_chat_failed && <span className="badge failed">{t("card.failed")}</span>}
        {waiting && (
          <Link href={`/tasks/${task.id}`} className="badge attention" data-testid="waiting">
            {plural(`waiting.${waiting.kind}`, waiting.count)}
          </Link>
        )}
      </div>
      <div className="card-actions">
        {task.archived_at ? (
          <button onClick={() => actions.unarchive(task)}>{t("card.unarchive")}</button>
        ) : (
          <>
            {!task.is_started && !task.has_in_progress_chat && (
              <button onClick={() => actions.start(task)}>{t("card.start")}</button>
            )}
            <select
              aria-label={t("card.status")}
              value={task.status}
              onChange={(e) => actions.setStatus(task, e.target.value as TaskStatus)}
            >
              {TASK_STATUSES.map((s) => (
                <option key={s} value={s}>
                  {t(`status.${s}`)}
                </option>
              ))}
            </select>
            <button onClick={() => actions.archive(task)}>{t("card.archive")}</button>
          </>
        )}
        <button className="danger" onClick={() => actions.remove(task)}>
          {t("card.delete")}
        </button>
      </div>
    </article>
  );
});
