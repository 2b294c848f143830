import { useState } from "react";
import { useMutation } from "@tanstack/react-query";
import { tasks as taskApi, useInfo } from "../api";
import type { ExecutorProfileId, Task } from "../api/types";
import { useT } from "../i18n";
import { agentChoices, variantName, variantsOf } from "../lib/names";
import { Dialog, ErrorBanner } from "./common";

/** The agent a not-yet-started task starts with: the task's own default until the user picks another. */
export function StartTaskDialog(props: { task: Task; onClose: () => void; onStarted: () => void }) {
  const t = useT();
  const info = useInfo();
  const executors = info.data?.executors ?? {};
  const initial = props.task.default_executor_profile_id ?? info.data?.config.executor_profile ?? null;
  const [agent, setAgent] = useState(initial?.executor ?? "");
  const [variant, setVariant] = useState(initial?.variant && initial.variant !== "DEFAULT" ? initial.variant : "");
  const start = useMutation({
    mutationFn: () => {
      const profile: ExecutorProfileId | null = agent ? { executor: agent, ...(variant ? { variant } : {}) } : null;
      return taskApi.start(props.task.id, profile);
    },
    onSuccess: () => {
      props.onStarted();
      props.onClose();
    },
  });
  const variants = variantsOf(executors, agent).filter((v) => v !== "DEFAULT");
  return (
    <Dialog title={t("startTask.title", { title: props.task.title })} onClose={props.onClose}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          start.mutate();
        }}
      >
        <label>
          {t("task.agent")}
          <select
            name="agent"
            value={agent}
            data-autofocus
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
        <ErrorBanner error={start.error} />
        <div className="actions">
          <button type="button" onClick={props.onClose}>
            {t("common.cancel")}
          </button>
          <button type="submit" className="primary" disabled={start.isPending || !agent}>
            {t("card.start")}
          </button>
        </div>
      </form>
    </Dialog>
  );
}
