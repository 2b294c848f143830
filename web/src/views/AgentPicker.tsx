import type { Ref } from "react";
import type { UserSystemInfo } from "../api/types";
import { useT } from "../i18n";
import { agentChoices, variantName, variantsOf } from "../lib/names";

type Executors = UserSystemInfo["executors"] | undefined;

/** The coding agent to run: every agent the system knows, those without a configuration shown but not chosen. */
export function AgentSelect(props: {
  executors: Executors;
  value: string;
  onChange: (agent: string) => void;
  label: string;
  name?: string;
  autoFocus?: boolean;
  selectRef?: Ref<HTMLSelectElement>;
}) {
  const t = useT();
  return (
    <label>
      {props.label}
      <select name={props.name} value={props.value} ref={props.selectRef} data-autofocus={props.autoFocus || undefined} onChange={(e) => props.onChange(e.target.value)}>
        {agentChoices(props.executors).map((a) => (
          <option key={a.key} value={a.key} disabled={!a.ready}>
            {a.ready ? a.name : `${a.name} (${t("agents.needsVariant")})`}
          </option>
        ))}
      </select>
    </label>
  );
}

/** An agent and one of its variants; "" is the agent's default variant. Another agent starts at its default. */
export function AgentPicker(props: {
  executors: Executors;
  agent: string;
  variant: string;
  onChange: (choice: { agent: string; variant: string }) => void;
  labels?: { agent: string; variant: string };
  names?: { agent: string; variant: string };
  autoFocus?: boolean;
  agentRef?: Ref<HTMLSelectElement>;
}) {
  const t = useT();
  const variants = variantsOf(props.executors, props.agent).filter((v) => v !== "DEFAULT");
  return (
    <>
      <AgentSelect
        executors={props.executors}
        value={props.agent}
        onChange={(agent) => props.onChange({ agent, variant: "" })}
        label={props.labels?.agent ?? t("task.agent")}
        name={props.names?.agent ?? "agent"}
        autoFocus={props.autoFocus}
        selectRef={props.agentRef}
      />
      <label>
        {props.labels?.variant ?? t("task.variant")}
        <select name={props.names?.variant ?? "variant"} value={props.variant} onChange={(e) => props.onChange({ agent: props.agent, variant: e.target.value })}>
          <option value="">{t("task.defaultVariant")}</option>
          {variants.map((v) => (
            <option key={v} value={v}>
              {variantName(props.executors, props.agent, v)}
            </option>
          ))}
        </select>
      </label>
    </>
  );
}
