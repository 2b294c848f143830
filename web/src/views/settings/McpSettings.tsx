import { lazy, Suspense, useEffect, useId, useState } from "react";
import { useMutation, useQuery } from "@tanstack/react-query";
import { useT } from "../../i18n";
import { keys, system, useInfo, type McpAnswer } from "../../api";
import { ErrorBanner } from "../common";
import { agentChoices, configuredAgents } from "../../lib/names";

const JsonEditor = lazy(() => import("./JsonEditor"));


/**
 * A preset's icon: a path of an image inside this application, made absolute.
 * Anything else (an address elsewhere, a way out of the folder) is not shown.
 */
export function iconPath(icon: unknown): string | null {
  if (typeof icon !== "string" || !/^[A-Za-z0-9_][\w.-]*(\/[\w.-]+)*$/.test(icon)) return null;
  if (icon.split("/").some((part) => part === "..")) return null;
  return `/${icon}`;
}

/** The presets of the answer: every member of `preconfigured` but its descriptions. */
export function mcpPresets(preconfigured: McpAnswer["mcp_config"]["preconfigured"]) {
  const meta = preconfigured.meta ?? {};
  return Object.keys(preconfigured)
    .filter((k) => k !== "meta")
    .map((k) => ({ key: k, name: meta[k]?.name ?? k, description: meta[k]?.description ?? "", icon: iconPath(meta[k]?.icon), value: preconfigured[k] }));
}

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

/**
 * The agent's whole settings document as the editor shows it: the template, with
 * each key of the path but the last made an object where missing, and the servers
 * under the last key. An empty path makes the servers the whole document.
 */
export function mcpDocument(template: unknown, path: readonly string[], servers: Record<string, unknown>): unknown {
  if (!path.length) return servers;
  const doc: Record<string, unknown> = isObject(template) ? structuredClone(template) : {};
  let at = doc;
  for (const key of path.slice(0, -1)) {
    if (!isObject(at[key])) at[key] = {};
    at = at[key] as Record<string, unknown>;
  }
  at[path[path.length - 1]!] = servers;
  return doc;
}

/** The servers object found at the path of an edited document, or null when there is none. */
export function mcpServersIn(doc: unknown, path: readonly string[]): Record<string, unknown> | null {
  let at: unknown = doc;
  for (const key of path) at = isObject(at) ? at[key] : undefined;
  return isObject(at) ? at : null;
}

function AgentServers({ agent }: { agent: string }) {
  const t = useT();
  const hintId = useId();
  const answer = useQuery({ queryKey: keys.mcp(agent), queryFn: () => system.mcpConfig(agent), retry: false });
  const [text, setText] = useState<string | null>(null);
  const [fault, setFault] = useState<string | null>(null);
  useEffect(() => {
    if (!answer.data) return;
    const { template, servers_path, servers } = answer.data.mcp_config;
    setText(JSON.stringify(mcpDocument(template, servers_path, servers), null, 2));
  }, [answer.data]);
  const save = useMutation({
    mutationFn: (servers: Record<string, unknown>) => system.saveMcpConfig(agent, servers),
  });
  if (answer.error) return <ErrorBanner error={answer.error} />;
  if (!answer.data || text === null) return <p>{t("common.loading")}</p>;
  const presets = mcpPresets(answer.data.mcp_config.preconfigured);
  const serversPath = answer.data.mcp_config.servers_path;
  // The document as edited and the servers object at its path; only the servers are sent.
  const parse = (): { doc: unknown; servers: Record<string, unknown> } | null => {
    let doc: unknown;
    try {
      doc = JSON.parse(text) as unknown;
    } catch {
      setFault(t("settings.mcp.badJson"));
      return null;
    }
    const servers = mcpServersIn(doc, serversPath);
    if (servers) return { doc, servers };
    setFault(t("settings.mcp.noServers", { path: serversPath.join(" → ") }));
    return null;
  };
  return (
    <>
      <p className="muted">
        {t("settings.mcp.file")} <code className="path" data-testid="mcp-path">{answer.data.config_path}</code>
      </p>
      {presets.length > 0 && (
        <div className="presets">
          <h3>{t("settings.mcp.presets")}</h3>
          <ul className="plain">
            {presets.map((p) => (
              <li key={p.key} className="row">
                <button
                  type="button"
                  aria-label={t("settings.mcp.addPreset", { name: p.name })}
                  onClick={() => {
                    const parsed = parse();
                    if (!parsed) return;
                    setFault(null);
                    save.reset();
                    setText(JSON.stringify(mcpDocument(parsed.doc, serversPath, { ...parsed.servers, [p.key]: p.value }), null, 2));
                  }}
                >
                  {t("settings.mcp.add")}
                </button>
                {p.icon && <img className="preset-icon" src={p.icon} alt="" width={24} height={24} data-testid="preset-icon" />}
                <span>
                  <strong>{p.name}</strong> <span className="muted">{p.description}</span>
                </span>
              </li>
            ))}
          </ul>
        </div>
      )}
      <p id={hintId} className="muted hint">
        {t("settings.mcp.hint", { path: serversPath.join(" → ") })}
      </p>
      <Suspense fallback={<p>{t("common.loading")}</p>}>
        <JsonEditor value={text} onChange={(v) => { setText(v); setFault(null); save.reset(); }} label={t("settings.mcp.editor")} describedBy={hintId} />
      </Suspense>
      {fault && (
        <div className="error" role="alert">
          {fault}
        </div>
      )}
      <ErrorBanner error={save.error} />
      <div className="actions">
        {save.isSuccess && <span role="status">{save.data}</span>}
        <button
          type="button"
          className="primary"
          disabled={save.isPending}
          onClick={() => {
            const parsed = parse();
            if (parsed) save.mutate(parsed.servers);
          }}
        >
          {t("common.save")}
        </button>
      </div>
    </>
  );
}

export default function McpSettings() {
  const t = useT();
  const info = useInfo();
  // The agents a run can be given, in the order every other picker shows them.
  const agents = configuredAgents(info.data?.executors);
  const [agent, setAgent] = useState<string>("");
  const chosen = agent || info.data?.config.executor_profile?.executor || agents[0] || "";
  return (
    <div>
      <h2>{t("settings.section.mcp")}</h2>
      <label className="narrow">
        {t("settings.profiles.agent")}
        <select value={chosen} onChange={(e) => setAgent(e.target.value)}>
          {agentChoices(info.data?.executors).map((a) => (
            <option key={a.key} value={a.key} disabled={!a.ready}>
              {a.ready ? a.name : `${a.name} (${t("agents.needsVariant")})`}
            </option>
          ))}
        </select>
      </label>
      {chosen && <AgentServers key={chosen} agent={chosen} />}
    </div>
  );
}
