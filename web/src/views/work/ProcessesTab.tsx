import { useState } from "react";
import { useMutation } from "@tanstack/react-query";
import { chats, processes as processApi } from "../../api";
import { useT } from "../../i18n";
import { ErrorBanner } from "../common";
import { LogView } from "./LogView";
import type { ExecutionProcess } from "../../api/types";
import { useProcesses } from "../../live/documents";
import type { WorkTabProps } from "./types";
import "./work.css";

export default function ProcessesTab(props: WorkTabProps) {
  const t = useT();
  const { chatId } = props;
  const processes = useProcesses(chatId);
  const [chosen, setChosen] = useState<string | null>(null);
  const start = useMutation({
    mutationFn: () => chats.startDevServer(chatId!),
    onSuccess: () => setChosen(null),
  });
  const stop = useMutation({ mutationFn: processApi.stop });
  if (!chatId) return <p className="muted">{t("work.noChat")}</p>;

  const list = processes.processes;
  const devServer = [...list].reverse().find((p) => p.run_reason === "devserver" && p.status === "running");
  // Without a choice the newest run with output of its own is shown (a terminal's
  // is in its tab); right after a start, the new dev server.
  const current =
    list.find((p) => p.id === chosen) ??
    (start.isSuccess ? devServer : undefined) ??
    [...list].reverse().find((p) => p.run_reason !== "terminal") ??
    null;
  const label = (p: ExecutionProcess) => t(`work.reason.${p.run_reason}`);
  return (
    <div className="work-tab processes-tab">
      <div className="diff-toolbar">
        {devServer ? (
          <button type="button" className="danger" onClick={() => stop.mutate(devServer.id)} disabled={stop.isPending}>
            {t("work.processes.stopDev")}
          </button>
        ) : (
          <button type="button" onClick={() => start.mutate()} disabled={start.isPending}>
            {t("work.processes.startDev")}
          </button>
        )}
      </div>
      <ErrorBanner error={start.error ?? stop.error ?? processes.error} />
      {processes.loaded && list.length === 0 && <p className="muted">{t("work.processes.none")}</p>}
      <div className="process-body">
        <ul className="process-list" aria-label={t("work.processes.title")} data-testid="process-list">
          {list.map((p) => (
            <li key={p.id} data-testid="process" data-status={p.status} data-reason={p.run_reason} className={p.id === current?.id ? "current" : undefined}>
              <button type="button" className="process-pick" aria-current={p.id === current?.id ? "true" : undefined} onClick={() => setChosen(p.id)}>
                <span className="process-name">{label(p)}</span>
                <span className={`badge status-${p.status}`}>{t(`work.status.${p.status}`)}</span>
                <span className="muted small">
                  {new Date(p.started_at).toLocaleTimeString()}
                  {p.exit_code !== null && ` · ${t("work.processes.exit", { code: p.exit_code })}`}
                </span>
              </button>
              {p.status === "running" && (
                <button type="button" className="danger small-button" onClick={() => stop.mutate(p.id)} disabled={stop.isPending}>
                  {t("work.processes.stop")}
                </button>
              )}
            </li>
          ))}
        </ul>
        {current?.run_reason === "terminal" ? (
          <p className="muted">{t("work.processes.terminalOutput")}</p>
        ) : (
          current && <LogView key={current.id} processId={current.id} label={label(current)} />
        )}
      </div>
    </div>
  );
}
