import { useEffect, useRef, useState } from "react";
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { useT } from "../../i18n";
import { ConfirmDialog, Dialog, ErrorBanner } from "../common";
import { profileName } from "../../lib/names";
import { useInfo } from "../../api";
import { keys, rememberChatTitle, tasks, useContextFiles, usePlan, type PlanStep } from "../../api";
import { focusWhenShown } from "../../lib/focus";
import { lineOffset, stepEditorLine } from "../../lib/textLines";

/** Puts the caret at the start of the one-based line and scrolls the box so that the line is in view near its top. */
function showLine(box: HTMLTextAreaElement, line: number) {
  const at = lineOffset(box.value, line);
  box.focus();
  box.setSelectionRange(at, at);
  const style = getComputedStyle(box);
  const height = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.2;
  // Lines wrap in a narrow box: count the lines as drawn up to the caret by a copy of the box.
  const probe = document.createElement("textarea");
  probe.style.cssText = `position:absolute;visibility:hidden;height:0;overflow:hidden;width:${box.clientWidth}px;font:${style.font};padding:${style.padding};border:0;white-space:pre-wrap;line-height:${style.lineHeight};box-sizing:border-box`;
  probe.value = box.value.slice(0, at);
  document.body.appendChild(probe);
  const above = probe.scrollHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
  probe.remove();
  box.scrollTop = Math.max(0, above - height);
}

/** The plan's text in a box; `line`, one-based, is where it opens. */
function PlanEditor({ taskId, line, onClose }: { taskId: string; line?: number; onClose: () => void }) {
  const t = useT();
  const client = useQueryClient();
  const context = useContextFiles(taskId);
  const planFile = context.data?.find((f) => f.name === "plan.md");
  const [text, setText] = useState<string | null>(null);
  const [loadError, setLoadError] = useState<unknown>(null);
  const planPath = planFile?.relative_path;
  const box = useRef<HTMLTextAreaElement>(null);
  const loaded = text !== null;
  useEffect(() => {
    if (loaded && line && box.current) showLine(box.current, line);
  }, [loaded, line]);
  useEffect(() => {
    if (!planPath) return;
    let live = true;
    tasks.file(taskId, planPath).then(
      (f) => live && setText(f.content),
      (e) => live && setLoadError(e),
    );
    return () => {
      live = false;
    };
  }, [taskId, planPath]);
  const save = useMutation({
    mutationFn: () => tasks.savePlan(taskId, text ?? ""),
    onSuccess: () => {
      void client.invalidateQueries({ queryKey: keys.plan(taskId) });
      onClose();
    },
  });
  return (
    <Dialog title={t("plan.editTitle")} onClose={onClose} wide>
      <ErrorBanner error={loadError ?? context.error} />
      <label>
        {t("plan.text")}
        <textarea ref={box} className="plan-text" data-testid="plan-text" rows={18} value={text ?? ""} disabled={text === null} onChange={(e) => setText(e.target.value)} data-autofocus />
      </label>
      <ErrorBanner error={save.error} />
      <div className="actions">
        <button type="button" onClick={onClose}>
          {t("common.cancel")}
        </button>
        <button type="button" className="primary" disabled={text === null || save.isPending} onClick={() => save.mutate()}>
          {t("common.save")}
        </button>
      </div>
    </Dialog>
  );
}

function AddStep({ taskId, onClose }: { taskId: string; onClose: () => void }) {
  const t = useT();
  const client = useQueryClient();
  const [title, setTitle] = useState("");
  const [description, setDescription] = useState("");
  const add = useMutation({
    mutationFn: () => tasks.addStep(taskId, title, description || null),
    onSuccess: () => {
      void client.invalidateQueries({ queryKey: keys.plan(taskId) });
      onClose();
    },
  });
  return (
    <Dialog title={t("plan.addTitle")} onClose={onClose}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (title.trim()) add.mutate();
        }}
      >
        <label>
          {t("plan.stepTitle")}
          <input value={title} onChange={(e) => setTitle(e.target.value)} data-autofocus required />
        </label>
        <label>
          {t("plan.stepDescription")}
          <textarea rows={4} value={description} onChange={(e) => setDescription(e.target.value)} />
        </label>
        <ErrorBanner error={add.error} />
        <div className="actions">
          <button type="button" onClick={onClose}>
            {t("common.cancel")}
          </button>
          <button type="submit" className="primary" disabled={!title.trim() || add.isPending}>
            {t("plan.add")}
          </button>
        </div>
      </form>
    </Dialog>
  );
}

/** The task's plan: each step with its live status, agent and chat, and the edits the plan routes allow. */
export function PlanPanel(props: {
  taskId: string;
  selectedChat: string | undefined;
  onSelectChat: (id: string) => void;
  /** Done or cancelled: nothing waits for the user any more. */
  finished: boolean;
  /** A run of the task goes on: a step that needs the user waits for an approval, else for a review. */
  running: boolean;
  onGoTo: (chatId: string, what: "approval" | "review") => void;
}) {
  const t = useT();
  const client = useQueryClient();
  const { taskId } = props;
  const plan = usePlan(taskId);
  const executors = useInfo().data?.executors;
  // Editing the whole plan, from its top (0) or at a step's line.
  const [editing, setEditing] = useState<number | false>(false);
  const [adding, setAdding] = useState(false);
  const [removing, setRemoving] = useState<{ index: number; step: PlanStep } | null>(null);
  const refresh = () => {
    void client.invalidateQueries({ queryKey: keys.plan(taskId) });
    void client.invalidateQueries({ queryKey: keys.chats(taskId) });
  };
  const start = useMutation({
    mutationFn: (step: PlanStep) => tasks.startStep(taskId, step.name),
    onSuccess: (answer, step) => {
      rememberChatTitle(client, answer.chat.id, step.name);
      refresh();
      props.onSelectChat(answer.chat.id);
      // The step's Start button is gone with the start: the next word to the agent is typed in its chat.
      focusWhenShown(() => document.querySelector<HTMLElement>(`form.composer[data-chat-id="${CSS.escape(answer.chat.id)}"] textarea`));
    },
  });
  const remove = useMutation({
    mutationFn: (index: number) => tasks.removeStep(taskId, index),
    onSuccess: () => {
      setRemoving(null);
      refresh();
    },
  });
  const data = plan.data;
  // Once the task is done (merged, for one) a step still marked as needing the user is finished.
  const shown = (step: PlanStep) => (props.finished && step.status === "ActionRequired" ? "Completed" : step.status);
  return (
    <section className="panel" aria-labelledby="plan-heading" data-testid="plan">
      <div className="panel-head">
        <h2 id="plan-heading">{t("plan.title")}</h2>
        {data && <span className="muted">{data.workflow_name}</span>}
      </div>
      <ErrorBanner error={plan.error ?? start.error} />
      {plan.isLoading ? (
        <p className="muted">{t("common.loading")}</p>
      ) : !data ? (
        <p className="muted">{t("plan.none")}</p>
      ) : (
        <ol className="steps">
          {data.steps.map((step, i) => (
            <li key={`${i}:${step.name}`} className={`step st-${step.status}`} data-testid="plan-step" data-status={step.status}>
              <div className="step-head">
                <span className={`step-status st-${shown(step)}`}>{t(`plan.status.${shown(step)}`)}</span>
                <strong className="step-name">{step.name}</strong>
              </div>
              {shown(step) === "ActionRequired" && step.chat_id && (
                <p className="step-waiting" data-testid="step-waiting">
                  {t(props.running ? "plan.waiting.approval" : "plan.waiting.review")}{" "}
                  <button className="link-button" onClick={() => props.onGoTo(step.chat_id!, props.running ? "approval" : "review")}>
                    {t(props.running ? "waiting.goApproval" : "waiting.goReview")}
                  </button>
                </p>
              )}
              <div className="step-meta">
                {step.executor_profile_id && <span className="badge">{profileName(step.executor_profile_id, executors)}</span>}
                {step.chat_id && (
                  <button className="link-button" aria-pressed={props.selectedChat === step.chat_id} onClick={() => props.onSelectChat(step.chat_id!)}>
                    {t("plan.openChat")}
                  </button>
                )}
                {!step.chat_id && step.status !== "Completed" && (
                  <button onClick={() => start.mutate(step)} disabled={start.isPending} data-testid="start-step">
                    {t("plan.start")}
                  </button>
                )}
                <button onClick={() => setEditing(stepEditorLine(step.plan_line_start))} aria-label={t("plan.editStep", { name: step.name })} data-testid="edit-step">
                  {t("plan.editAtStep")}
                </button>
                <button className="danger" onClick={() => setRemoving({ index: i, step })} aria-label={t("plan.deleteStep", { name: step.name })}>
                  {t("common.delete")}
                </button>
              </div>
            </li>
          ))}
        </ol>
      )}
      <div className="row">
        <button onClick={() => setAdding(true)}>{t("plan.addStep")}</button>
        <button onClick={() => setEditing(0)} disabled={!data}>
          {t("plan.edit")}
        </button>
      </div>
      {editing !== false && <PlanEditor taskId={taskId} line={editing || undefined} onClose={() => setEditing(false)} />}
      {adding && <AddStep taskId={taskId} onClose={() => setAdding(false)} />}
      {removing && (
        <ConfirmDialog
          title={t("plan.deleteTitle")}
          text={t("plan.deleteText", { name: removing.step.name })}
          confirm={t("common.delete")}
          busy={remove.isPending}
          error={remove.error}
          onConfirm={() => remove.mutate(removing.index)}
          onClose={() => setRemoving(null)}
        />
      )}
    </section>
  );
}
