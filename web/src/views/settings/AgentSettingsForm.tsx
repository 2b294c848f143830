import { useId } from "react";
import { useQuery } from "@tanstack/react-query";
import { useT } from "../../i18n";
import { agentSetup, keys } from "../../api";
import { choicesOf, FORM_FIELDS, formValues, readSettings, setFormValue, shownChoice, SIGNED_OUT_MODELS, type FormField } from "./agentForm";

/**
 * The models the maker's agent lists for the signed-in user; signed out (the
 * route refuses) or without the agent, "auto" is the one choice.
 */
function useAgentModels(enabled: boolean): readonly string[] {
  const models = useQuery({
    queryKey: keys.agentSetup("KIV_CLI", "models"),
    queryFn: agentSetup.kivCliModels,
    enabled,
    retry: false,
    staleTime: 60_000,
  });
  const ids = models.data?.models.map((m) => m.id) ?? [];
  return ids.length ? ids : SIGNED_OUT_MODELS;
}

function Field(props: { field: FormField; value: string; models: readonly string[]; onChange: (value: string) => void }) {
  const t = useT();
  const id = useId();
  const { field, value, onChange } = props;
  const describedBy = field.description ? `${id}-d` : undefined;
  const common = { id, name: field.key, "aria-describedby": describedBy };
  let control;
  switch (field.kind) {
    case "multiline":
      control = <textarea {...common} rows={3} value={value} onChange={(e) => onChange(e.target.value)} />;
      break;
    case "text":
      control = <input {...common} type="text" value={value} onChange={(e) => onChange(e.target.value)} />;
      break;
    case "boolOrNone":
      control = (
        <select {...common} value={value} onChange={(e) => onChange(e.target.value)}>
          <option value="">{t("settings.agentForm.unset")}</option>
          <option value="true">{t("settings.agentForm.yes")}</option>
          <option value="false">{t("settings.agentForm.no")}</option>
        </select>
      );
      break;
    case "choice": {
      const choices = choicesOf(field, value, props.models);
      control = (
        <select {...common} value={shownChoice(field, value, choices)} onChange={(e) => onChange(e.target.value)}>
          {field.fallback === undefined && !field.onlyChoices && <option value="">{t("settings.agentForm.unset")}</option>}
          {choices.map((c) => (
            <option key={c.value} value={c.value}>
              {c.label ? t(c.label) : c.value}
            </option>
          ))}
        </select>
      );
      break;
    }
  }
  return (
    <div className="agent-field" data-field={field.key}>
      <label htmlFor={id}>{field.title ? t(field.title) : <code>{field.key}</code>}</label>
      {control}
      {field.description && (
        <p id={describedBy} className="hint muted">
          {t(field.description)}
          {field.link && (
            <>
              {" "}
              <a href={field.link} target="_blank" rel="noreferrer">
                {t("settings.agentForm.modelOverview")}
              </a>
            </>
          )}
        </p>
      )}
    </div>
  );
}

/**
 * The form of one variant's settings. It reads the profile text and hands back
 * a new text for every change, so the text stays the one document.
 */
export default function AgentSettingsForm(props: { text: string; agent: string; variant: string; legend: string; onChange: (text: string) => void }) {
  const { text, agent, variant } = props;
  const fields = FORM_FIELDS[agent] ?? [];
  const models = useAgentModels(agent === "KIV_CLI");
  const values = formValues(agent, readSettings(text, agent, variant));
  return (
    <fieldset className="group agent-form" data-testid="agent-form">
      <legend>{props.legend}</legend>
      {fields.map((field) => (
        <Field
          key={`${agent}:${variant}:${field.key}`}
          field={field}
          value={values[field.key] ?? ""}
          models={models}
          onChange={(value) => props.onChange(setFormValue(text, agent, variant, field.key, value))}
        />
      ))}
    </fieldset>
  );
}
