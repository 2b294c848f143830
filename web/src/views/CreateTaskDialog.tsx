import { useEffect, useRef, useState } from "react";
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { images as imageApi, rememberChatTitle, tasks, useBranches, useInfo, useOfferedTemplates, useWorkflows, type NewTask } from "../api";
import { useT } from "../i18n";
import { orderBranches } from "../lib/branches";
import { profileName } from "../lib/names";
import type { ExecutorProfileId } from "../api/types";
import { createRemaining, destination, madeFor, profileKey, profilesOf, type AgentChoice, type Created } from "../lib/newTask";
import { AgentPicker } from "./AgentPicker";
import { Dialog, ErrorBanner } from "./common";
import { MentionTextarea } from "../conversation/MentionPicker";

export function CreateTaskDialog(props: { projectId: string; onClose: () => void; onCreated?: (to: { taskId: string; chatId?: string }) => void }) {
  const t = useT();
  const info = useInfo();
  const client = useQueryClient();
  const branches = useBranches(props.projectId);
  const workflows = useWorkflows(props.projectId);
  const templates = useOfferedTemplates(props.projectId);
  const executors = info.data?.executors ?? {};
  const [title, setTitle] = useState("");
  const [description, setDescription] = useState("");
  const [workflow, setWorkflow] = useState("");
  // One task is made per chosen agent configuration.
  const [choices, setChoices] = useState<AgentChoice[]>(() => [{ executor: info.data?.config.executor_profile?.executor ?? "", variant: "" }]);
  const choose = (i: number, change: Partial<AgentChoice>) => setChoices((cs) => cs.map((c, j) => (j === i ? { ...c, ...change } : c)));
  const [branch, setBranch] = useState("");
  const [autoStart, setAutoStart] = useState(false);
  const [images, setImages] = useState<File[]>([]);
  // The tasks made by earlier presses, by agent configuration.
  const [made, setMade] = useState<ReadonlyMap<string, Created>>(() => new Map());
  const distinct = profilesOf(choices);
  const madeNow = madeFor(distinct, made);
  const newAgent = useRef<HTMLSelectElement>(null);
  const [added, setAdded] = useState(0);
  useEffect(() => {
    if (added) newAgent.current?.focus();
  }, [added]);

  useEffect(() => {
    if (!workflow && workflows.data?.[0]) setWorkflow(workflows.data[0].id);
  }, [workflow, workflows.data]);
  useEffect(() => {
    if (branch || !branches.data) return;
    const current = branches.data.find((b) => b.is_current) ?? branches.data[0];
    if (current) setBranch(current.name);
  }, [branch, branches.data]);

  const create = useMutation({
    mutationFn: async (start: boolean) => {
      const image_ids = await Promise.all(images.map(imageApi.upload));
      const body = (profile: ExecutorProfileId | null): NewTask => ({
        task: {
          project_id: props.projectId,
          title,
          description: description || null,
          parent_chat_id: null,
          image_ids: image_ids.length ? image_ids : null,
          workflow_id: workflow,
          auto_start_next_step: autoStart,
          default_executor_profile_id: profile,
        },
        base_branch: branch,
      });
      const profiles = profilesOf(choices);
      const { made: now, error } = await createRemaining(profiles, made, async (profile) => {
        if (!start) return { task_id: (await tasks.create(body(profile))).id };
        const started = await tasks.createAndStart(body(profile));
        rememberChatTitle(client, started.chat_id, started.chat_title);
        return started;
      });
      // A failure keeps what was made: a retry makes only the tasks still missing.
      setMade(now);
      if (error) throw error;
      return destination(madeFor(profiles, now));
    },
    onSuccess: (to) => {
      props.onClose();
      if (to) props.onCreated?.(to);
    },
  });

  return (
    <Dialog title={t("board.newTask")} onClose={props.onClose} wide>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          const submitter = (e.nativeEvent as SubmitEvent).submitter as HTMLButtonElement | null;
          create.mutate(submitter?.value === "start");
        }}
      >
        {templates.data && templates.data.length > 0 && (
          <label>
            {t("task.template")}
            <select
              defaultValue=""
              onChange={(e) => {
                const chosen = templates.data?.find((x) => x.id === e.target.value);
                if (chosen) {
                  setTitle(chosen.title);
                  setDescription(chosen.description ?? "");
                }
              }}
            >
              <option value="">{t("task.noTemplate")}</option>
              {templates.data.map((x) => (
                <option key={x.id} value={x.id}>
                  {x.template_name}
                </option>
              ))}
            </select>
          </label>
        )}
        <label>
          {t("task.title")}
          <input name="title" value={title} onChange={(e) => setTitle(e.target.value)} required data-autofocus />
        </label>
        <label>
          {t("task.description")}
          <MentionTextarea projectId={props.projectId} name="description" rows={4} value={description} onChange={(e) => setDescription(e.target.value)} />
        </label>
        <div className="grid2">
          <label>
            {t("task.workflow")}
            <select name="workflow" value={workflow} onChange={(e) => setWorkflow(e.target.value)} required>
              {workflows.data?.map((w) => (
                <option key={w.id} value={w.id}>
                  {w.name}
                </option>
              ))}
            </select>
          </label>
          <label>
            {t("task.baseBranch")}
            <select name="base_branch" value={branch} onChange={(e) => setBranch(e.target.value)}>
              {orderBranches(branches.data ?? []).map((b) => (
                <option key={`${b.is_remote}:${b.name}`} value={b.name}>
                  {b.name}
                </option>
              ))}
            </select>
          </label>
        </div>
        <ul className="agent-choices" aria-label={t("newTask.agents")}>
          {choices.map((choice, i) => {
            const n = i + 1;
            const several = choices.length > 1;
            return (
              <li key={i} className="grid2 agent-choice" data-testid="agent-choice">
                <AgentPicker
                  executors={executors}
                  agent={choice.executor}
                  variant={choice.variant}
                  onChange={(next) => choose(i, { executor: next.agent, variant: next.variant })}
                  labels={several ? { agent: t("newTask.agentN", { n }), variant: t("newTask.variantN", { n }) } : undefined}
                  names={i === 0 ? undefined : { agent: `agent-${n}`, variant: `variant-${n}` }}
                  agentRef={i === choices.length - 1 ? newAgent : undefined}
                />
                {several && (
                  <button type="button" className="agent-choice-remove" onClick={() => setChoices((cs) => cs.filter((_, j) => j !== i))}>
                    {t("newTask.removeAgent", { n })}
                  </button>
                )}
              </li>
            );
          })}
        </ul>
        <p className="row">
          <button
            type="button"
            onClick={() => {
              setChoices((cs) => [...cs, { executor: cs[cs.length - 1]?.executor ?? "", variant: "" }]);
              // The new agent's fields come before this button: the focus goes to them.
              setAdded((n) => n + 1);
            }}
          >
            {t("newTask.addAgent")}
          </button>
          {distinct.length > 1 && <span className="muted small">{t("newTask.onePerAgent", { count: distinct.length })}</span>}
        </p>
        <label className="check">
          <input type="checkbox" checked={autoStart} onChange={(e) => setAutoStart(e.target.checked)} />
          {t("task.autoStart")}
        </label>
        <input type="file" accept="image/*" multiple aria-label={t("task.images")} onChange={(e) => setImages([...(e.target.files ?? [])])} />
        {madeNow.length > 0 && (
          <p role="status" className="hint" data-testid="tasks-made">
            {t("newTask.madeSoFar", {
              made: madeNow.length,
              count: distinct.length,
              agents: distinct.filter((p) => made.has(profileKey(p))).map((p) => (p ? profileName(p, executors) : t("task.defaultVariant"))).join(", "),
            })}
          </p>
        )}
        <ErrorBanner error={create.error ?? workflows.error ?? branches.error} />
        <div className="actions">
          <button type="button" onClick={props.onClose}>
            {t("common.cancel")}
          </button>
          <button type="submit" value="create" disabled={create.isPending || !title || !workflow}>
            {t("task.create")}
          </button>
          <button type="submit" value="start" className="primary" disabled={create.isPending || !title || !workflow}>
            {t("task.createAndStart")}
          </button>
        </div>
      </form>
    </Dialog>
  );
}
