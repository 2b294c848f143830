import { useState } from "react";
import { useMutation, useQuery } from "@tanstack/react-query";
import { useT, type MessageKey } from "../i18n";
import { agentSetup, keys, system, useSaveConfig } from "../api";
import { agentName, configuredAgents, EDITOR_KEYS, editorName } from "../lib/names";
import { AgentSelect } from "./AgentPicker";
import { environmentVerdict, missingPrograms } from "../lib/environment";
import { loginOutcome, setupState } from "./settings/setupLogic";
import type { UserSystemInfo } from "../api/types";
import { firstRunStep } from "../lib/firstRun";
import { Dialog, ErrorBanner } from "./common";


/** Whether git and npx are on this machine, which of them is missing, and a way to look again. */
function EnvironmentChecks() {
  const t = useT();
  const git = useQuery({ queryKey: keys.environment("git"), queryFn: system.checkGit });
  const npx = useQuery({ queryKey: keys.environment("npx"), queryFn: system.checkNpx });
  const missing = missingPrograms(git.data, npx.data);
  const verdict = missing && environmentVerdict(missing);
  const checking = git.isFetching || npx.isFetching;
  const row = (name: "git" | "npx", installed: boolean | undefined, version: string | undefined) => (
    <li data-testid={`first-run-${name}`}>
      <strong>{name}</strong>{" "}
      {installed === undefined ? (
        <span className="muted">{t("common.loading")}</span>
      ) : installed ? (
        <span className="badge running">{version ? t("settings.setup.installedVersion", { version }) : t("settings.setup.installed")}</span>
      ) : (
        <span className="badge failed">{t("settings.setup.missing")}</span>
      )}
    </li>
  );
  return (
    <section aria-labelledby="first-run-env" className="group-block">
      <h3 id="first-run-env">{t("env.title")}</h3>
      <ul className="plain">
        {row("git", git.data?.git_installed, git.data?.git_version)}
        {row("npx", npx.data?.npx_installed, npx.data?.npx_version)}
      </ul>
      <p role="status" data-testid="first-run-env-verdict">
        {checking ? t("env.checking") : verdict ? t(verdict.key, { name: verdict.name ?? "" }) : ""}
      </p>
      <ErrorBanner error={git.error ?? npx.error} />
      <button type="button" disabled={checking} onClick={() => void Promise.all([git.refetch(), npx.refetch()])}>
        {t("env.checkAgain")}
      </button>
    </section>
  );
}

/** Asks whether the chosen agent's own program is signed in to its maker's service, and shows the answer. */
function AgentSignIn({ agent }: { agent: string }) {
  const t = useT();
  const login = useMutation({ mutationFn: () => agentSetup.login(agent) });
  const outcome = login.data ? loginOutcome(login.data) : null;
  // The maker's own agent counts as installed and signed in: nothing to ask.
  if (setupState(agent, undefined).status === "builtIn")
    return (
      <section aria-labelledby="first-run-login" className="group-block">
        <h3 id="first-run-login">{t("env.signInTitle", { agent: agentName(agent) })}</h3>
        <p role="status" data-testid="first-run-login">
          <span className="badge running">{t("settings.setup.builtIn")}</span>
        </p>
      </section>
    );
  return (
    <section aria-labelledby="first-run-login" className="group-block">
      <h3 id="first-run-login">{t("env.signInTitle", { agent: agentName(agent) })}</h3>
      <button type="button" disabled={login.isPending || !agent} onClick={() => login.mutate()}>
        {t("env.checkSignIn")}
      </button>
      {login.isPending && <p role="status">{t("settings.setup.checking")}</p>}
      <ErrorBanner error={login.error} />
      {outcome && (
        <div role="status" data-testid="first-run-login">
          <span className={outcome === "signedIn" ? "badge running" : outcome === "error" ? "badge failed" : "badge attention"}>{t(`settings.login.${outcome}` as MessageKey)}</span>
          {login.data?.error && (outcome === "unknown" || outcome === "error") && <p className="muted">{login.data.error}</p>}
        </div>
      )}
    </section>
  );
}

export default function FirstRun({ info }: { info: UserSystemInfo }) {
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
          <AgentSelect executors={info.executors} value={agent} onChange={setAgent} label={t("firstRun.onboarding.agent")} autoFocus />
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
          <EnvironmentChecks />
          {/* Keyed by the agent: an answer is about the agent it was asked for. */}
          <AgentSignIn key={agent} agent={agent} />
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
