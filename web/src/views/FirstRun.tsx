import { useState } from "react";
import { useT } from "../i18n";
import { useSaveConfig } from "../api";
import { agentChoices, configuredAgents, EDITOR_KEYS, editorName } from "../lib/names";
import type { Config, UserSystemInfo } from "../api/types";
import { Dialog, ErrorBanner } from "./common";


/** The first-run step the configuration flags still ask for, in the order they are asked. */
export function firstRunStep(config: Config): "disclaimer" | "onboarding" | "telemetry" | null {
  if (!config.disclaimer_acknowledged) return "disclaimer";
  if (!config.onboarding_acknowledged) return "onboarding";
  if (!config.telemetry_acknowledged) return "telemetry";
  return null;
}

export function FirstRun({ info }: { info: UserSystemInfo }) {
  const t = useT();
  const config = info.config;
  const step = firstRunStep(config);
  const [agent, setAgent] = useState(config.executor_profile?.executor ?? configuredAgents(info.executors)[0] ?? "");
  const [editor, setEditor] = useState(config.editor?.editor_type ?? "VS_CODE");
  const [share, setShare] = useState(config.analytics_enabled ?? true);
  const save = useSaveConfig();
  if (!step) return null;
  const noop = () => {};
  // Each step is a dialog of its own (keyed by the step): it opens anew and puts the
  // focus on its first control, where the step before left it on a button now gone.
  if (step === "disclaimer") {
    return (
      <Dialog key={step} title={t("firstRun.disclaimer.title")} onClose={noop}>
        <p>{t("firstRun.disclaimer.body")}</p>
        <ErrorBanner error={save.error} />
        <div className="actions">
          <button className="primary" data-autofocus disabled={save.isPending} onClick={() => save.mutate({ ...config, disclaimer_acknowledged: true })}>
            {t("firstRun.disclaimer.accept")}
          </button>
        </div>
      </Dialog>
    );
  }
  if (step === "onboarding") {
    return (
      <Dialog key={step} title={t("firstRun.onboarding.title")} onClose={noop}>
        <form
          onSubmit={(e) => {
            e.preventDefault();
            save.mutate({
              ...config,
              onboarding_acknowledged: true,
              executor_profile: { executor: agent },
              editor: { ...config.editor, editor_type: editor },
            });
          }}
        >
          <label>
            {t("firstRun.onboarding.agent")}
            <select value={agent} onChange={(e) => setAgent(e.target.value)} data-autofocus>
              {agentChoices(info.executors).map((a) => (
                <option key={a.key} value={a.key} disabled={!a.ready}>
                  {a.ready ? a.name : `${a.name} (${t("agents.needsVariant")})`}
                </option>
              ))}
            </select>
          </label>
          <label>
            {t("firstRun.onboarding.editor")}
            <select value={editor} onChange={(e) => setEditor(e.target.value)}>
              {EDITOR_KEYS.map((name) => (
                <option key={name} value={name}>
                  {name === "CUSTOM" ? t("settings.editor.custom") : editorName(name)}
                </option>
              ))}
            </select>
          </label>
          <ErrorBanner error={save.error} />
          <div className="actions">
            <button className="primary" type="submit" disabled={save.isPending}>
              {t("common.continue")}
            </button>
          </div>
        </form>
      </Dialog>
    );
  }
  return (
    <Dialog key={step} title={t("firstRun.telemetry.title")} onClose={noop}>
      <p>{t("firstRun.telemetry.body")}</p>
      <label className="check">
        <input type="checkbox" checked={share} onChange={(e) => setShare(e.target.checked)} />
        {t("firstRun.telemetry.enable")}
      </label>
      <ErrorBanner error={save.error} />
      <div className="actions">
        <button className="primary" data-autofocus disabled={save.isPending} onClick={() => save.mutate({ ...config, telemetry_acknowledged: true, analytics_enabled: share })}>
          {t("common.continue")}
        </button>
      </div>
    </Dialog>
  );
}
