import { useState } from "react";
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { rememberChatTitle, tasks as taskApi, useInfo } from "../api";
import type { ExecutorProfileId, Task } from "../api/types";
import { useT } from "../i18n";
import { AgentPicker } from "./AgentPicker";
import { Dialog, ErrorBanner } from "./common";

/** The agent a not-yet-started task starts with: the task's own default until the user picks another. */
export function StartTaskDialog(props: { task: Task; onClose: () => void; onStarted: () => void }) {
  const t = useT();
  const info = useInfo();
  const client = useQueryClient();
  const executors = info.data?.executors ?? {};
  const initial = props.task.default_executor_profile_id ?? info.data?.config.executor_profile ?? null;
  const [agent, setAgent] = useState(initial?.executor ?? "");
  const [variant, setVariant] = useState(initial?.variant && initial.variant !== "DEFAULT" ? initial.variant : "");
  const start = useMutation({
    mutationFn: () => {
      const profile: ExecutorProfileId | null = agent ? { executor: agent, ...(variant ? { variant } : {}) } : null;
      return taskApi.start(props.task.id, profile);
    },
    onSuccess: (started) => {
      rememberChatTitle(client, started.chat_id, started.chat_title);
      props.onStarted();
      props.onClose();
    },
  });
  return (
    <Dialog title={t("startTask.title", { title: props.task.title })} onClose={props.onClose}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          start.mutate();
        }}
      >
        <AgentPicker
          executors={executors}
          agent={agent}
          variant={variant}
          autoFocus
          onChange={(next) => {
            setAgent(next.agent);
            setVariant(next.variant);
          }}
        />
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
