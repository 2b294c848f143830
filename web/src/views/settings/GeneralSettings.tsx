import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { ApiError } from "../../api";
import { useT, type MessageKey } from "../../i18n";
import { system, useInfo, useSaveConfig } from "../../api";
import type { Config, UserSystemInfo } from "../../api/types";
import { ErrorBanner, errorText, useUnsavedWarning } from "../common";
import {
  fieldOfRejection,
  fromRecord,
  getPath,
  secretState,
  toRecord,
  type FormValues,
  type SecretEdit,
  type SecretKey,
} from "./configForm";
import { AUTO_ARCHIVE, EDITOR_TYPES, LANGUAGES, SOUND_FILES, THEMES } from "./settingsApi";
import { agentChoices, editorName, profileName } from "../../lib/names";

const label = (key: string) => `settings.f.${key}` as MessageKey;

interface FormContext {
  values: FormValues;
  set: (key: string, value: string | boolean) => void;
  errors: Record<string, string>;
}

function FieldError({ id, text }: { id: string; text?: string }) {
  if (!text) return null;
  return (
    <span id={id} className="field-error" role="alert">
      {text}
    </span>
  );
}

function Select(props: { ctx: FormContext; name: string; options: readonly { value: string; label: string; disabled?: boolean }[] }) {
  const t = useT();
  const id = useId();
  const { ctx, name } = props;
  const error = ctx.errors[name];
  return (
    <label>
      {t(label(name))}
      <select
        name={name}
        value={String(ctx.values[name] ?? "")}
        aria-invalid={error ? true : undefined}
        aria-describedby={error ? `${id}-e` : undefined}
        onChange={(e) => ctx.set(name, e.target.value)}
      >
        {props.options.map((o) => (
          <option key={o.value} value={o.value} disabled={o.disabled}>
            {o.label}
          </option>
        ))}
      </select>
      <FieldError id={`${id}-e`} text={error} />
    </label>
  );
}

function Text(props: { ctx: FormContext; name: string; hint?: string; inputMode?: "numeric" }) {
  const t = useT();
  const id = useId();
  const { ctx, name } = props;
  const error = ctx.errors[name];
  const described = [props.hint ? `${id}-h` : "", error ? `${id}-e` : ""].filter(Boolean).join(" ");
  return (
    <label>
      {t(label(name))}
      <input
        name={name}
        value={String(ctx.values[name] ?? "")}
        inputMode={props.inputMode}
        aria-invalid={error ? true : undefined}
        aria-describedby={described || undefined}
        onChange={(e) => ctx.set(name, e.target.value)}
      />
      {props.hint && (
        <span id={`${id}-h`} className="muted hint">
          {props.hint}
        </span>
      )}
      <FieldError id={`${id}-e`} text={error} />
    </label>
  );
}

function Check(props: { ctx: FormContext; name: string }) {
  const t = useT();
  const id = useId();
  const { ctx, name } = props;
  const error = ctx.errors[name];
  return (
    <>
      <label className="check">
        <input
          type="checkbox"
          name={name}
          checked={ctx.values[name] === true}
          aria-describedby={error ? `${id}-e` : undefined}
          onChange={(e) => ctx.set(name, e.target.checked)}
        />
        {t(label(name))}
      </label>
      <FieldError id={`${id}-e`} text={error} />
    </>
  );
}

function Group({ title, children }: { title: string; children: ReactNode }) {
  return (
    <fieldset className="group">
      <legend>{title}</legend>
      {children}
    </fieldset>
  );
}

function SecretField(props: {
  name: SecretKey;
  stored: unknown;
  edit: SecretEdit;
  error?: string;
  onEdit: (edit: SecretEdit) => void;
}) {
  const t = useT();
  const id = useId();
  const { edit } = props;
  const state = secretState(props.stored);
  let status = t(state === "set" ? "settings.secret.set" : "settings.secret.unset");
  if (edit.kind === "clear") status = t("settings.secret.willClear");
  if (edit.kind === "replace") status = t("settings.secret.willReplace");
  return (
    <div className="secret" role="group" aria-labelledby={`${id}-l`}>
      <span id={`${id}-l`} className="secret-name">
        {t(label(props.name))}
      </span>
      <span className="badge" data-testid={`secret-${props.name}`}>
        {status}
      </span>
      {edit.kind === "replace" ? (
        <label>
          {t("settings.secret.newValue")}
          <input
            type="password"
            autoComplete="off"
            value={edit.value}
            aria-describedby={props.error ? `${id}-e` : undefined}
            onChange={(e) => props.onEdit({ kind: "replace", value: e.target.value })}
          />
        </label>
      ) : null}
      <div className="row">
        {edit.kind === "keep" ? (
          <>
            <button type="button" onClick={() => props.onEdit({ kind: "replace", value: "" })}>
              {t("settings.secret.replace")}
            </button>
            {state === "set" && (
              <button type="button" className="danger" onClick={() => props.onEdit({ kind: "clear" })}>
                {t("settings.secret.clear")}
              </button>
            )}
          </>
        ) : (
          <button type="button" onClick={() => props.onEdit({ kind: "keep" })}>
            {t("settings.secret.keep")}
          </button>
        )}
      </div>
      <FieldError id={`${id}-e`} text={props.error} />
    </div>
  );
}

function profileOptions(info: UserSystemInfo, optional: boolean, none: string, needsVariant: string) {
  const out: { value: string; label: string; disabled?: boolean }[] = optional ? [{ value: "", label: none }] : [];
  for (const { key: agent, name, ready } of agentChoices(info.executors)) {
    if (!ready) {
      out.push({ value: agent, label: `${name} (${needsVariant})`, disabled: true });
      continue;
    }
    const variants = info.executors[agent] as Record<string, { display_name?: string | null; is_deleted?: boolean | null }>;
    for (const [variant, v] of Object.entries(variants)) {
      if (v?.is_deleted) continue;
      const value = variant === "DEFAULT" ? agent : `${agent}:${variant}`;
      out.push({ value, label: profileName({ executor: agent, variant }, info.executors) });
    }
  }
  return out;
}

function Form({ info, config }: { info: UserSystemInfo; config: Config }) {
  const t = useT();
  const save = useSaveConfig();
  const [values, setValues] = useState<FormValues>(() => fromRecord(config));
  const [secrets, setSecrets] = useState<Partial<Record<SecretKey, SecretEdit>>>({});
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [general, setGeneral] = useState<unknown>(null);
  const [saved, setSaved] = useState(false);
  // Saves run one after another, each on the record the one before it saved, so quick
  // changes in a row never undo each other.
  const latest = useRef(config);
  useEffect(() => {
    // A change saved elsewhere (a sign-in, another window) is the next save's base.
    latest.current = config;
  }, [config]);
  const queue = useRef<Promise<void>>(Promise.resolve());
  const rejected = (error: unknown) => {
    const text = errorText(error);
    const field = error instanceof ApiError && error.status === 422 ? fieldOfRejection(text) : null;
    if (field) {
      setErrors({ [field]: text });
      // The field may be far down the form; take the user to it.
      requestAnimationFrame(() => document.querySelector<HTMLElement>(`[name="${field}"]`)?.focus());
    } else {
      setGeneral(error);
    }
  };
  const enqueue = (change: (base: Config) => Config, done: (saved: Config) => void) => {
    setErrors({});
    setGeneral(null);
    setSaved(false);
    queue.current = queue.current.then(async () => {
      try {
        const next = await save.mutateAsync(change(latest.current));
        latest.current = next;
        done(next);
      } catch (error) {
        rejected(error);
      }
    });
  };
  const ctx: FormContext = {
    values,
    errors,
    set: (key, value) => {
      setSaved(false);
      // Every change, the theme and the language too, waits for Save.
      setValues((old) => ({ ...old, [key]: value }));
    },
  };
  const submit = () =>
    enqueue(
      (base) => toRecord(base, values, secrets),
      (next) => {
        setValues(fromRecord(next));
        setSecrets({});
        setSaved(true);
      },
    );
  const dirty = Object.keys(secrets).length > 0 || JSON.stringify(values) !== JSON.stringify(fromRecord(config));
  useUnsavedWarning(dirty, t("settings.unsaved"));
  const opts = (list: readonly string[], prefix: string) => list.map((v) => ({ value: v, label: t(`${prefix}${v}` as MessageKey) }));
  const plain = (list: readonly string[]) => list.map((v) => ({ value: v, label: v }));
  const secret = (name: SecretKey) => (
    <SecretField
      name={name}
      stored={getPath(config, name)}
      edit={secrets[name] ?? { kind: "keep" }}
      error={errors[name]}
      onEdit={(edit) => {
        setSaved(false);
        setSecrets((old) => ({ ...old, [name]: edit }));
      }}
    />
  );
  const preview = () => {
    void new Audio(system.soundUrl(String(values["notifications.sound_file"]))).play().catch(() => {});
  };
  return (
    <form
      className="settings"
      onSubmit={(e) => {
        e.preventDefault();
        submit();
      }}
    >
      <h2>{t("settings.section.general")}</h2>
      <ErrorBanner error={general} />
      <Group title={t("settings.g.appearance")}>
        <Select ctx={ctx} name="theme" options={opts(THEMES, "theme.")} />
        <Select ctx={ctx} name="language" options={opts(LANGUAGES, "language.")} />
      </Group>
      <Group title={t("settings.g.editor")}>
        <Select ctx={ctx} name="editor.editor_type" options={EDITOR_TYPES.map((v) => ({ value: v, label: v === "CUSTOM" ? t("settings.editor.custom") : editorName(v) }))} />
        {values["editor.editor_type"] === "CUSTOM" && <Text ctx={ctx} name="editor.custom_command" hint={t("settings.hint.customCommand")} />}
      </Group>
      <Group title={t("settings.g.agents")}>
        <Select ctx={ctx} name="executor_profile" options={profileOptions(info, false, "", t("agents.needsVariant"))} />
        <Select ctx={ctx} name="reviewer_profile" options={profileOptions(info, true, t("settings.none"), t("agents.needsVariant"))} />
      </Group>
      <Group title={t("settings.g.notifications")}>
        <Check ctx={ctx} name="notifications.sound_enabled" />
        <div className="row end">
          <Select ctx={ctx} name="notifications.sound_file" options={plain(SOUND_FILES).map((o) => ({ ...o, label: t(`settings.sound.${o.value}` as MessageKey) }))} />
          <button type="button" onClick={preview}>
            {t("settings.sound.preview")}
          </button>
        </div>
        <Check ctx={ctx} name="notifications.push_enabled" />
      </Group>
      <Group title={t("settings.g.privacy")}>
        <Check ctx={ctx} name="analytics_enabled" />
      </Group>
      <Group title={t("settings.g.work")}>
        <Text ctx={ctx} name="workspace_dir" hint={t("settings.hint.workspaceDir")} />
        <Text ctx={ctx} name="default_projects_location" />
        <Text ctx={ctx} name="task_specs_root_folder" />
        <Text ctx={ctx} name="github.default_pr_base" />
        <Check ctx={ctx} name="auto_commit_enabled" />
        <Check ctx={ctx} name="auto_push_enabled" />
        <Select ctx={ctx} name="auto_archive_after" options={opts(AUTO_ARCHIVE, "settings.archive.")} />
      </Group>
      <Group title={t("settings.g.secrets")}>
        <p className="muted hint">{t("settings.hint.secrets")}</p>
        {secret("github.pat")}
        {secret("github.oauth_token")}
        <Text ctx={ctx} name="remote_backend.url" />
        {secret("remote_backend.palvirex_token")}
      </Group>
      <Group title={t("settings.g.advanced")}>
        <Text ctx={ctx} name="preferred_backend_port" inputMode="numeric" />
        <Check ctx={ctx} name="cloud.enabled" />
        <Text ctx={ctx} name="cloud.auth_url" />
        <Text ctx={ctx} name="cloud.api_url" />
      </Group>
      <div className="actions sticky">
        {/* Every change waits for Save, the theme and the language too: say so while one does. */}
        {dirty ? (
          <span role="status" className="unsaved-mark" data-testid="settings-unsaved">
            {t("settings.unsavedMark")}
          </span>
        ) : (
          saved && <span role="status">{t("settings.saved")}</span>
        )}
        <button type="submit" className="primary" disabled={save.isPending}>
          {t("common.save")}
        </button>
      </div>
    </form>
  );
}

export default function GeneralSettings() {
  const info = useInfo();
  const config = info.data?.config;
  if (!info.data || !config) return <ErrorBanner error={info.error} />;
  return <Form info={info.data} config={config} />;
}
