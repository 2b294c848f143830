import type { ExecutorProfileId, UserSystemInfo } from "../api/types";

/**
 * The one list of coding agents and editors the page offers, with the names
 * people know them by. Product names are the same in every language, so they
 * live here rather than in the message catalogs.
 */
export const AGENTS = [
  ["CLAUDE_CODE", "Claude Code"],
  ["CODEX", "Codex"],
  ["GEMINI", "Gemini CLI"],
  ["QWEN_CODE", "Qwen Code"],
  ["CURSOR", "Cursor"],
  ["AMP", "Amp"],
  ["COPILOT", "Copilot CLI"],
  ["OPENCODE", "OpenCode"],
  ["KIV_CLI", "kivcli"],
] as const;

export type AgentKey = (typeof AGENTS)[number][0];
export const AGENT_KEYS: readonly AgentKey[] = AGENTS.map(([k]) => k);
const AGENT_NAMES: Record<string, string> = Object.fromEntries(AGENTS);

export const EDITORS = [
  ["VS_CODE", "VS Code"],
  ["CURSOR", "Cursor"],
  ["WINDSURF", "Windsurf"],
  ["INTELLI_J_I_D_E_A", "IntelliJ IDEA"],
  ["PY_CHARM", "PyCharm"],
  ["PHP_STORM", "PhpStorm"],
  ["GO_LAND", "GoLand"],
  ["RIDER", "Rider"],
  ["C_LION", "CLion"],
  ["RUST_ROVER", "RustRover"],
  ["WEB_STORM", "WebStorm"],
  ["RUBY_MINE", "RubyMine"],
  ["DATA_GRIP", "DataGrip"],
  ["DATA_SPELL", "DataSpell"],
  ["ZED", "Zed"],
  ["XCODE", "Xcode"],
  ["CUSTOM", "Custom Editor"],
] as const;

export type EditorKey = (typeof EDITORS)[number][0];
export const EDITOR_KEYS: readonly EditorKey[] = EDITORS.map(([k]) => k);
const EDITOR_NAMES: Record<string, string> = Object.fromEntries(EDITORS);

/** An agent's name; a key the page does not know is shown as it stands. */
export const agentName = (key: string | null | undefined): string => (key ? (AGENT_NAMES[key] ?? key) : "");

export const editorName = (key: string | null | undefined): string => (key ? (EDITOR_NAMES[key] ?? key) : "");

/**
 * The agents a run can be given: those with a profile, in the list's order,
 * then any other the profiles name. An agent without a profile (OpenCode has
 * no built-in one) joins once a variant is added for it in the settings.
 */
export function configuredAgents(executors: UserSystemInfo["executors"] | undefined): string[] {
  const have = Object.keys(executors ?? {});
  return [...AGENT_KEYS.filter((k) => have.includes(k)), ...have.filter((k) => !AGENT_NAMES[k])];
}

/**
 * Every agent the page knows, in the one list's order, then any other the
 * profiles name: each picker of a run's agent shows all of them. `ready`: the
 * agent has a profile to run with; one without (OpenCode has no built-in
 * profile) is shown but cannot be chosen until a variant is added for it.
 */
export function agentChoices(executors: UserSystemInfo["executors"] | undefined): { key: string; name: string; ready: boolean }[] {
  const have = new Set(configuredAgents(executors));
  const keys = [...AGENT_KEYS, ...[...have].filter((k) => !AGENT_NAMES[k])];
  return keys.map((key) => ({ key, name: agentName(key), ready: have.has(key) }));
}

/** A variant's label: its display name from the profiles, else its key. */
export function variantName(executors: UserSystemInfo["executors"] | undefined, agent: string | null | undefined, variant: string): string {
  const config = agent ? executors?.[agent]?.[variant] : undefined;
  const display = config && typeof config === "object" ? (config as { display_name?: unknown }).display_name : undefined;
  return typeof display === "string" && display ? display : variant;
}

/** The variants an agent's profiles hold, DEFAULT first. */
export function variantsOf(executors: UserSystemInfo["executors"] | undefined, agent: string | null | undefined): string[] {
  const names = Object.keys((agent && executors?.[agent]) || {});
  return names.includes("DEFAULT") ? ["DEFAULT", ...names.filter((n) => n !== "DEFAULT")] : names;
}

/** "Claude Code · Sonnet 4.5"; the default variant is left out. */
export function profileName(p: ExecutorProfileId | null | undefined, executors?: UserSystemInfo["executors"]): string {
  if (!p) return "";
  const agent = agentName(p.executor);
  if (!p.variant || p.variant === "DEFAULT") return agent;
  return `${agent} · ${variantName(executors, p.executor, p.variant)}`;
}
