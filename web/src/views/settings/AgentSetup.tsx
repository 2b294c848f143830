import { useEffect, useState } from "react";
import { useMutation, useQuery } from "@tanstack/react-query";
import { agentSetup, keys, system } from "../../api";
import { useT, type MessageKey } from "../../i18n";
import { useInfo } from "../../api";
import { ErrorBanner } from "../common";
import { instructionSteps, loginOutcome, setupState } from "./setupLogic";
import { AGENT_KEYS, agentName } from "../../lib/names";

function Environment() {
  const t = useT();
  const git = useQuery({ queryKey: keys.environment("git"), queryFn: system.checkGit });
  const npx = useQuery({ queryKey: keys.environment("npx"), queryFn: system.checkNpx });
  const row = (name: string, installed: boolean | undefined, version: string | undefined, loading: boolean) => (
    <tr>
      <th scope="row">{name}</th>
      <td data-testid={`env-${name}`}>
        {loading ? t("common.loading") : installed ? <span className="badge running">{t("settings.setup.installed")}</span> : <span className="badge failed">{t("settings.setup.missing")}</span>}
      </td>
      <td>{version ?? ""}</td>
    </tr>
  );
  return (
    <section aria-labelledby="env-title">
      <h3 id="env-title">{t("settings.setup.environment")}</h3>
      <ErrorBanner error={git.error ?? npx.error} />
      <div className="table-wrap">
        <table className="variants">
          <thead>
            <tr>
              <th scope="col">{t("settings.setup.program")}</th>
              <th scope="col">{t("settings.setup.status")}</th>
              <th scope="col">{t("settings.setup.version")}</th>
            </tr>
          </thead>
          <tbody>
            {row("git", git.data?.git_installed, git.data?.git_version, git.isLoading)}
            {row("npx", npx.data?.npx_installed, npx.data?.npx_version, npx.isLoading)}
          </tbody>
        </table>
      </div>
    </section>
  );
}

function Elapsed({ since }: { since: number }) {
  const t = useT();
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, []);
  return <span>{t("settings.setup.installing", { seconds: Math.round((now - since) / 1000) })}</span>;
}

function Agent({ agent }: { agent: string }) {
  const t = useT();
  const builtIn = agent === "KIV_CLI";
  const installed = useQuery({
    queryKey: keys.agentSetup(agent, "installed"),
    queryFn: () => agentSetup.installed(agent),
    enabled: !builtIn,
  });
  const instructions = useQuery({ queryKey: keys.agentSetup(agent, "instructions"), queryFn: () => agentSetup.instructions(agent) });
  const [started, setStarted] = useState(0);
  const install = useMutation({
    mutationFn: () => agentSetup.install(agent),
    onSettled: () => installed.refetch(),
  });
  const login = useMutation({ mutationFn: () => agentSetup.login(agent) });
  const outcome = login.data ? loginOutcome(login.data) : null;
  const state = setupState(agent, installed.data);
  const status =
    state.status === "installed"
      ? installed.data?.version
        ? t("settings.setup.installedVersion", { version: installed.data.version })
        : t("settings.setup.installed")
      : state.status === "missing"
        ? t("settings.setup.missing")
        : state.status === "none"
          ? t("settings.setup.unsupported")
          : state.status === "builtIn"
            ? t("settings.setup.builtIn")
            : t("common.loading");
  return (
    <li className="agent" data-testid={`agent-${agent}`}>
      <div className="row wrap">
        <strong>{agentName(agent)}</strong>
        <span className="badge" data-testid={`setup-status-${agent}`}>{status}</span>
      </div>
      {(state.canInstall || state.canCheckLogin || install.isPending) && (
        <div className="row wrap">
          {(state.canInstall || install.isPending) && (
            <button type="button" disabled={install.isPending} onClick={() => { setStarted(Date.now()); install.mutate(); }}>
              {t("settings.setup.install")}
            </button>
          )}
          {state.canCheckLogin && (
            <button type="button" disabled={login.isPending} onClick={() => login.mutate()}>
              {t("settings.setup.checkLogin")}
            </button>
          )}
        </div>
      )}
      {install.isPending && (
        <p role="status">
          <progress aria-label={t("settings.setup.install")} /> <Elapsed since={started} />
        </p>
      )}
      {install.data && (
        <div role="status">
          <p>{t(install.data.success ? "settings.setup.installDone" : "settings.setup.installFailed")}</p>
          {install.data.error && <pre className="output" tabIndex={0}>{install.data.error}</pre>}
        </div>
      )}
      <ErrorBanner error={install.error ?? login.error} />
      {login.isPending && <p role="status">{t("settings.setup.checking")}</p>}
      {outcome && (
        <div role="status" data-testid={`login-${agent}`}>
          <span className={outcome === "signedIn" ? "badge running" : outcome === "error" ? "badge failed" : "badge attention"}>{t(`settings.login.${outcome}` as MessageKey)}</span>
          {/* "… authentication required" says what the badge says; the other outcomes' reason is worth reading. */}
          {login.data?.error && (outcome === "unknown" || outcome === "error") && <p className="muted">{login.data.error}</p>}
        </div>
      )}
      {(state.canInstall || state.canCheckLogin) && instructions.data?.login_instructions && (
        <details>
          <summary>{t("settings.setup.instructions")}</summary>
          <ol className="instruction-steps" data-testid={`instructions-${agent}`}>
            {instructionSteps(instructions.data.login_instructions).map((step, i) => (
              <li key={i}>{step}</li>
            ))}
          </ol>
        </details>
      )}
    </li>
  );
}

export default function AgentSetup() {
  const t = useT();
  const info = useInfo();
  const agents = [...new Set([...AGENT_KEYS, ...Object.keys(info.data?.executors ?? {})])];
  return (
    <div>
      <h2>{t("settings.section.agents")}</h2>
      <Environment />
      <section aria-labelledby="agents-title">
        <h3 id="agents-title">{t("settings.setup.agents")}</h3>
        <ul className="plain list">
          {agents.map((a) => (
            <Agent key={a} agent={a} />
          ))}
        </ul>
      </section>
    </div>
  );
}
