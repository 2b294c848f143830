import { lazy, Suspense, useEffect, useRef, useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useT } from "../../i18n";
import { keys, system } from "../../api";
import { Dialog, ErrorBanner, useUnsavedWarning } from "../common";
import { addVariant, canonicalVariantName, copyVariant, deleteVariant, listVariants, parseProfiles, ProfilesEditError, type VariantRow } from "./profilesDoc";
import { AGENT_KEYS, agentName } from "../../lib/names";
import AgentSettingsForm from "./AgentSettingsForm";
import { readSettings } from "./agentForm";

const JsonEditor = lazy(() => import("./JsonEditor"));


type Naming = { mode: "add"; agent: string } | { mode: "copy"; agent: string; from: string };

export default function ProfilesSettings() {
  const t = useT();
  const client = useQueryClient();
  const profiles = useQuery({ queryKey: keys.profiles, queryFn: system.profiles, staleTime: Infinity });
  const [text, setText] = useState<string | null>(null);
  const [naming, setNaming] = useState<Naming | null>(null);
  const [name, setName] = useState("");
  const [editError, setEditError] = useState<string | null>(null);
  // "AGENT:VARIANT" of the variant the settings form shows.
  const [selected, setSelected] = useState<string | null>(null);
  useEffect(() => {
    if (profiles.data && text === null) setText(profiles.data.content);
  }, [profiles.data, text]);
  // The text as it stands now, for a save's answer that arrives after more typing.
  const latest = useRef(text);
  latest.current = text;
  // The variants of the last text that could be read: a slip in the JSON does not empty the table.
  const lastRows = useRef<VariantRow[]>([]);
  const save = useMutation({
    mutationFn: system.saveProfiles,
    onSuccess: async (_answer, sent) => {
      // What the server holds now, never a cached copy from before the save: the next
      // save starts from it, and a stale one would write the old settings back.
      const fresh = await client.fetchQuery({ queryKey: keys.profiles, queryFn: system.profiles, staleTime: 0 });
      if (latest.current === sent) setText(fresh.content);
      await client.invalidateQueries({ queryKey: keys.info });
    },
  });
  useUnsavedWarning(!!profiles.data && text !== null && text !== profiles.data.content, t("settings.unsaved"));
  if (!profiles.data || text === null) return <ErrorBanner error={profiles.error} />;

  let rows: VariantRow[] = lastRows.current;
  let parseFault: string | null = null;
  try {
    rows = listVariants(parseProfiles(text));
    lastRows.current = rows;
  } catch (e) {
    parseFault = e instanceof ProfilesEditError && e.code === "shape" ? t("settings.profiles.badShape") : t("settings.profiles.badJson");
  }
  const agents = [...new Set(rows.map((r) => r.agent))];
  // A variant can be added for any agent, also one without a profile yet.
  const addable = [...new Set([...AGENT_KEYS, ...agents])];
  const edit = (change: () => string) => {
    try {
      setText(change());
      setEditError(null);
      save.reset();
      return true;
    } catch (e) {
      const code = e instanceof ProfilesEditError ? e.code : "parse";
      setEditError(t(`settings.profiles.err.${code}`));
      return false;
    }
  };
  const confirmName = () => {
    if (!naming) return;
    const ok = edit(() => (naming.mode === "add" ? addVariant(text, naming.agent, name) : copyVariant(text, naming.agent, naming.from, name)));
    if (ok) {
      // The new variant is the one the user goes on with.
      setSelected(`${naming.agent}:${canonicalVariantName(name)}`);
      setNaming(null);
    }
  };
  const rowId = (r: VariantRow) => `${r.agent}:${r.variant}`;
  const current = rows.find((r) => rowId(r) === selected) ?? rows[0];
  let form: JSX.Element | null = null;
  if (current) {
    try {
      readSettings(text, current.agent, current.variant);
      form = (
        <AgentSettingsForm
          text={text}
          agent={current.agent}
          variant={current.variant}
          legend={`${agentName(current.agent)} · ${current.variant}`}
          onChange={(v) => {
            setText(v);
            save.reset();
          }}
        />
      );
    } catch {
      form = null;
    }
  }

  return (
    <div className="profiles">
      <h2>{t("settings.section.profiles")}</h2>
      <p className="muted">
        {t("settings.profiles.file")} <code className="path" data-testid="profiles-path">{profiles.data.path}</code>
      </p>
      {editError && !naming && (
        <div className="error" role="alert">
          {editError}
        </div>
      )}
      <div className="table-wrap">
        <table className="variants">
          <caption className="muted">{t("settings.profiles.variants")}</caption>
          <thead>
            <tr>
              <th scope="col">{t("settings.profiles.agent")}</th>
              <th scope="col">{t("settings.profiles.variant")}</th>
              <th scope="col">{t("settings.profiles.actions")}</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((r) => (
              <tr key={`${r.agent}:${r.variant}`} data-testid="variant-row" className={r.deleted ? "deleted" : undefined}>
                <td>{agentName(r.agent)}</td>
                <td>
                  <div>
                    {r.variant}
                    {r.displayName && r.displayName.toUpperCase() !== r.variant ? <span className="muted"> · {r.displayName}</span> : null}
                  </div>
                  <div className="markers">
                    <span className="badge">{t(r.builtIn ? "settings.profiles.builtIn" : "settings.profiles.custom")}</span>
                    {r.deleted && <span className="badge failed">{t("settings.profiles.deleted")}</span>}
                  </div>
                </td>
                <td>
                  <div className="row wrap">
                  <button
                    type="button"
                    disabled={!!parseFault}
                    aria-label={t("settings.profiles.copyOf", { name: `${r.agent}:${r.variant}` })}
                    onClick={() => {
                      setName("");
                      setEditError(null);
                      setNaming({ mode: "copy", agent: r.agent, from: r.variant });
                    }}
                  >
                    {t("settings.profiles.copy")}
                  </button>
                  <button
                    type="button"
                    className="danger"
                    disabled={r.variant === "DEFAULT" || r.deleted || !!parseFault}
                    aria-label={t("settings.profiles.deleteOf", { name: `${r.agent}:${r.variant}` })}
                    onClick={() => edit(() => deleteVariant(text, r.agent, r.variant))}
                  >
                    {t("common.delete")}
                  </button>
                  </div>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      {!parseFault && (
        <div className="row">
          <button
            type="button"
            onClick={() => {
              setName("");
              setEditError(null);
              setNaming({ mode: "add", agent: agents[0] ?? addable[0]! });
            }}
          >
            {t("settings.profiles.add")}
          </button>
        </div>
      )}
      {parseFault && (
        <p className="error" id="profiles-parse" role="alert">
          {parseFault}
        </p>
      )}
      <section className="agent-settings" aria-labelledby="agent-form-heading">
        <h3 id="agent-form-heading">{t("settings.agentForm.heading")}</h3>
        <p className="muted">{t("settings.agentForm.intro")}</p>
        {current && form ? (
          <>
            <label>
              {t("settings.agentForm.pick")}
              <select value={rowId(current)} onChange={(e) => setSelected(e.target.value)}>
                {rows.map((r) => (
                  <option key={rowId(r)} value={rowId(r)}>
                    {`${agentName(r.agent)} · ${r.variant}`}
                  </option>
                ))}
              </select>
            </label>
            {form}
          </>
        ) : (
          <p className="muted">{t("settings.agentForm.unreadable")}</p>
        )}
      </section>
      <Suspense fallback={<p>{t("common.loading")}</p>}>
        <JsonEditor value={text} onChange={(v) => { setText(v); save.reset(); }} label={t("settings.profiles.editor")} />
      </Suspense>
      <ErrorBanner error={save.error} />
      <div className="actions">
        {save.isSuccess && <span role="status">{save.data}</span>}
        <button type="button" onClick={() => { setText(profiles.data!.content); save.reset(); setEditError(null); }}>
          {t("settings.profiles.revert")}
        </button>
        <button
          type="button"
          className="primary"
          disabled={save.isPending || !!parseFault}
          aria-describedby={parseFault ? "profiles-parse" : undefined}
          onClick={() => save.mutate(text)}
        >
          {t("common.save")}
        </button>
      </div>
      {naming && (
        <Dialog title={t(naming.mode === "add" ? "settings.profiles.add" : "settings.profiles.copy")} onClose={() => setNaming(null)}>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              confirmName();
            }}
          >
            {naming.mode === "add" ? (
              <label>
                {t("settings.profiles.agent")}
                <select value={naming.agent} onChange={(e) => setNaming({ mode: "add", agent: e.target.value })}>
                  {addable.map((a) => (
                    <option key={a} value={a}>
                      {agentName(a)}
                    </option>
                  ))}
                </select>
              </label>
            ) : (
              <p>{t("settings.profiles.copyFrom", { name: `${naming.agent}:${naming.from}` })}</p>
            )}
            <label>
              {t("settings.profiles.name")}
              <input value={name} onChange={(e) => setName(e.target.value)} data-autofocus required />
            </label>
            {editError && (
              <div className="error" role="alert">
                {editError}
              </div>
            )}
            <div className="actions">
              <button type="button" onClick={() => setNaming(null)}>
                {t("common.cancel")}
              </button>
              <button type="submit" className="primary">
                {t("common.continue")}
              </button>
            </div>
          </form>
        </Dialog>
      )}
    </div>
  );
}
