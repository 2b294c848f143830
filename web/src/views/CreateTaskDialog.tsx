import { useEffect, useState } from "react";
import { useMutation } from "@tanstack/react-query";
import { images as imageApi, tasks, useBranches, useInfo, useOfferedTemplates, useWorkflows, type NewTask } from "../api";
import { useT } from "../i18n";
import { orderBranches } from "../lib/branches";
import { agentChoices, variantName } from "../lib/names";
import type { ExecutorProfileId } from "../api/types";
import { Dialog, ErrorBanner } from "./common";

export function CreateTaskDialog(props: { projectId: string; onClose: () => void; onCreated?: (taskId: string) => void }) {
  const t = useT();
  const info = useInfo();
  const branches = useBranches(props.projectId);
  const workflows = useWorkflows(props.projectId);
  const templates = useOfferedTemplates(props.projectId);
  const executors = info.data?.executors ?? {};
  const [title, setTitle] = useState("");
  const [description, setDescription] = useState("");
  const [workflow, setWorkflow] = useState("");
  const [agent, setAgent] = useState(info.data?.config.executor_profile?.executor ?? "");
  const [variant, setVariant] = useState("");
  const [branch, setBranch] = useState("");
  const [autoStart, setAutoStart] = useState(false);
  const [images, setImages] = useState<File[]>([]);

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
      const profile: ExecutorProfileId | null = agent ? { executor: agent, ...(variant ? { variant } : {}) } : null;
      const body: NewTask = {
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
      };
      return start ? (await tasks.createAndStart(body)).task_id : (await tasks.create(body)).id;
    },
    onSuccess: (taskId) => {
      props.onClose();
      props.onCreated?.(taskId);
    },
  });

  const variants = Object.keys(executors[agent] ?? {}).filter((v) => v !== "DEFAULT");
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
          <textarea name="description" rows={4} value={description} onChange={(e) => setDescription(e.target.value)} />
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
          <label>
            {t("task.agent")}
            <select
              name="agent"
              value={agent}
              onChange={(e) => {
                setAgent(e.target.value);
                setVariant("");
              }}
            >
              {agentChoices(executors).map((a) => (
                <option key={a.key} value={a.key} disabled={!a.ready}>
                  {a.ready ? a.name : `${a.name} (${t("agents.needsVariant")})`}
                </option>
              ))}
            </select>
          </label>
          <label>
            {t("task.variant")}
            <select name="variant" value={variant} onChange={(e) => setVariant(e.target.value)}>
              <option value="">{t("task.defaultVariant")}</option>
              {variants.map((v) => (
                <option key={v} value={v}>
                  {variantName(executors, agent, v)}
                </option>
              ))}
            </select>
          </label>
        </div>
        <label className="check">
          <input type="checkbox" checked={autoStart} onChange={(e) => setAutoStart(e.target.checked)} />
          {t("task.autoStart")}
        </label>
        <input type="file" accept="image/*" multiple aria-label={t("task.images")} onChange={(e) => setImages([...(e.target.files ?? [])])} />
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
