// The agents' settings form works on the profile text itself: a change in the
// form rewrites one settings object in place and leaves every other byte of the
// text as the user typed it, so the form and the text never disagree.
//
// A rewritten settings object takes the order the server writes records in:
// append_prompt first and always (null when none), then the agent's own fields
// in their declared order, each only when set, then the command overrides (and
// Claude Code's and Codex's MCP map). Keys the record does not know come after,
// as they stood; the server drops them on its next save, not the form.

import type { MessageKey } from "../../i18n";

export type FieldKind = "multiline" | "text" | "boolOrNone" | "choice";

export interface Choice {
  value: string;
  /** A catalog key; choices without one are shown as their value. */
  label?: MessageKey;
}

export interface FormField {
  key: string;
  kind: FieldKind;
  /** Catalog keys of the title and description; OpenCode's `model` and `agent` have neither and show their key. */
  title?: MessageKey;
  description?: MessageKey;
  /** A page the description points to. */
  link?: string;
  choices?: readonly Choice[];
  /** The value of a field that is never none (Gemini's model). */
  fallback?: string;
  /** The choices come from the agent's own list of models (KivCli). */
  agentModels?: boolean;
  /**
   * The choices are all the form offers, with no "not set" among them; a field
   * left unset shows this value (or, without one, the first choice), which is
   * what the agent runs with then.
   */
  onlyChoices?: { unsetShows?: string };
}

const OVERRIDES = ["base_command_override", "additional_params"] as const;

/** Every key of each agent's record, in the order the server writes them. */
export const RECORD_KEYS: Readonly<Record<string, readonly string[]>> = {
  CLAUDE_CODE: [
    "append_prompt",
    "claude_code_router",
    "plan",
    "approvals",
    "model",
    "dangerously_skip_permissions",
    "disable_api_key",
    ...OVERRIDES,
    "injected_mcp_config",
  ],
  AMP: ["append_prompt", "dangerously_allow_all", ...OVERRIDES],
  GEMINI: ["append_prompt", "model", "yolo", ...OVERRIDES],
  QWEN_CODE: ["append_prompt", "yolo", ...OVERRIDES],
  CODEX: [
    "append_prompt",
    "sandbox",
    "ask_for_approval",
    "oss",
    "model",
    "model_reasoning_effort",
    "model_reasoning_summary",
    "model_reasoning_summary_format",
    "profile",
    "base_instructions",
    "include_apply_patch_tool",
    "model_provider",
    "compact_prompt",
    "developer_instructions",
    ...OVERRIDES,
    "injected_mcp_config",
  ],
  CURSOR: ["append_prompt", "force", "model", ...OVERRIDES],
  COPILOT: ["append_prompt", "model", "allow_all_tools", "allow_tool", "deny_tool", "add_dir", "disable_mcp_server", ...OVERRIDES],
  OPENCODE: ["append_prompt", "model", "agent", ...OVERRIDES],
  KIV_CLI: ["append_prompt", "model", ...OVERRIDES],
};

/** Fields of a record that are never none, with the value an absent one reads as. */
const REQUIRED: Readonly<Record<string, Readonly<Record<string, string>>>> = {
  GEMINI: { model: "default" },
};

const appendPrompt: FormField = {
  key: "append_prompt",
  kind: "multiline",
  title: "settings.agentForm.appendPrompt",
  description: "settings.agentForm.appendPromptHelp",
};

/** The fields the form shows for each agent, in the order it shows them. */
export const FORM_FIELDS: Readonly<Record<string, readonly FormField[]>> = {
  CLAUDE_CODE: [
    appendPrompt,
    {
      key: "model",
      kind: "text",
      title: "settings.agentForm.model",
      description: "settings.agentForm.claudeModelHelp",
      link: "https://docs.claude.com/en/docs/about-claude/models/overview",
    },
    {
      key: "dangerously_skip_permissions",
      kind: "boolOrNone",
      title: "settings.agentForm.skipPermissions",
      description: "settings.agentForm.skipPermissionsHelp",
    },
  ],
  AMP: [
    appendPrompt,
    { key: "dangerously_allow_all", kind: "boolOrNone", title: "settings.agentForm.allowAll", description: "settings.agentForm.allowAllHelp" },
  ],
  GEMINI: [
    appendPrompt,
    { key: "model", kind: "choice", title: "settings.agentForm.model", choices: [{ value: "default" }, { value: "flash" }], fallback: "default" },
  ],
  QWEN_CODE: [appendPrompt],
  CODEX: [
    appendPrompt,
    {
      key: "sandbox",
      kind: "choice",
      title: "settings.agentForm.sandbox",
      description: "settings.agentForm.sandboxHelp",
      // "auto" is a value the record takes, not one the form offers. Unset runs
      // as "workspace-write".
      onlyChoices: { unsetShows: "workspace-write" },
      choices: [
        { value: "read-only", label: "settings.agentForm.sandbox.readOnly" },
        { value: "workspace-write", label: "settings.agentForm.sandbox.workspaceWrite" },
        { value: "danger-full-access", label: "settings.agentForm.sandbox.dangerFullAccess" },
      ],
    },
    {
      key: "model",
      kind: "text",
      title: "settings.agentForm.model",
      description: "settings.agentForm.codexModelHelp",
      link: "https://platform.openai.com/docs/models",
    },
    {
      key: "model_reasoning_effort",
      kind: "choice",
      title: "settings.agentForm.reasoningEffort",
      description: "settings.agentForm.reasoningEffortHelp",
      choices: [{ value: "low" }, { value: "medium" }, { value: "high" }, { value: "xhigh" }],
    },
  ],
  CURSOR: [
    appendPrompt,
    { key: "model", kind: "text", title: "settings.agentForm.model", description: "settings.agentForm.cursorModelHelp" },
  ],
  COPILOT: [appendPrompt, { key: "model", kind: "text", title: "settings.agentForm.model" }],
  OPENCODE: [appendPrompt, { key: "model", kind: "text" }, { key: "agent", kind: "text" }],
  KIV_CLI: [
    { ...appendPrompt, description: "settings.agentForm.kivAppendPromptHelp" },
    { key: "model", kind: "choice", title: "settings.agentForm.model", description: "settings.agentForm.kivModelHelp", agentModels: true, onlyChoices: {} },
  ],
};

/** What a signed-out user is offered for the maker's agent's model. */
export const SIGNED_OUT_MODELS: readonly string[] = ["auto"];

// ---------------------------------------------------------------------------
// A JSON reader that keeps where every value stands in the text.

type Node =
  | { kind: "object"; start: number; end: number; members: Member[] }
  | { kind: "array"; start: number; end: number }
  | { kind: "scalar"; start: number; end: number; value: unknown };

interface Member {
  key: string;
  /** Where the member's key begins. */
  start: number;
  value: Node;
}

export class AgentFormError extends Error {
  constructor(readonly code: "parse" | "noVariant") {
    super(code);
  }
}

function readTree(text: string): Node {
  let at = 0;
  const fail = (): never => {
    throw new AgentFormError("parse");
  };
  const space = () => {
    while (at < text.length && " \t\n\r".includes(text[at]!)) at++;
  };
  const string = (): string => {
    const start = at;
    at++;
    while (at < text.length && text[at] !== '"') at += text[at] === "\\" ? 2 : 1;
    if (at >= text.length) fail();
    at++;
    try {
      return JSON.parse(text.slice(start, at)) as string;
    } catch {
      return fail();
    }
  };
  const value = (): Node => {
    space();
    const start = at;
    const c = text[at];
    if (c === "{") {
      at++;
      const members: Member[] = [];
      space();
      if (text[at] === "}") {
        at++;
        return { kind: "object", start, end: at, members };
      }
      for (;;) {
        space();
        if (text[at] !== '"') fail();
        const keyStart = at;
        const key = string();
        space();
        if (text[at] !== ":") fail();
        at++;
        members.push({ key, start: keyStart, value: value() });
        space();
        if (text[at] === ",") {
          at++;
          continue;
        }
        if (text[at] === "}") {
          at++;
          return { kind: "object", start, end: at, members };
        }
        return fail();
      }
    }
    if (c === "[") {
      at++;
      space();
      if (text[at] === "]") {
        at++;
        return { kind: "array", start, end: at };
      }
      for (;;) {
        value();
        space();
        if (text[at] === ",") {
          at++;
          continue;
        }
        if (text[at] === "]") {
          at++;
          return { kind: "array", start, end: at };
        }
        return fail();
      }
    }
    if (c === '"') return { kind: "scalar", start, end: (string(), at), value: JSON.parse(text.slice(start, at)) };
    const m = /^(?:true|false|null|-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?)/.exec(text.slice(at, at + 400));
    if (!m) fail();
    at += m![0].length;
    return { kind: "scalar", start, end: at, value: JSON.parse(m![0]) };
  };
  const root = value();
  space();
  if (at !== text.length) fail();
  return root;
}

/** The last member of that name, as JSON readers that keep one value take it. */
const member = (node: Node | undefined, key: string): Member | undefined =>
  node?.kind === "object" ? node.members.filter((m) => m.key === key).pop() : undefined;

function locate(text: string, agent: string, variant: string) {
  const root = readTree(text);
  const variantMember = member(member(member(root, "executors")?.value, agent)?.value, variant);
  if (!variantMember || variantMember.value.kind !== "object") throw new AgentFormError("noVariant");
  return { variant: variantMember.value, settings: member(variantMember.value, agent) };
}

// ---------------------------------------------------------------------------
// Reading and writing the settings of one variant.

/** The settings of a variant as the form reads them; an empty record when the variant holds none. */
export function readSettings(text: string, agent: string, variant: string): Record<string, unknown> {
  const { settings } = locate(text, agent, variant);
  if (!settings || settings.value.kind !== "object") return {};
  const value = JSON.parse(text.slice(settings.value.start, settings.value.end)) as unknown;
  return value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

/** A control's value: texts as typed, a boolean as "true"/"false", and "" for none. */
export type FormValues = Record<string, string>;

/** The name of an enumeration value, which a record may give as a string or as {"name": null}. */
function choiceName(value: unknown): string {
  if (typeof value === "string") return value;
  if (value && typeof value === "object" && !Array.isArray(value)) {
    const names = Object.keys(value);
    if (names.length === 1) return names[0]!;
  }
  return "";
}

export function formValues(agent: string, settings: Record<string, unknown>): FormValues {
  const out: FormValues = {};
  for (const field of FORM_FIELDS[agent] ?? []) {
    const value = settings[field.key];
    switch (field.kind) {
      case "boolOrNone":
        out[field.key] = value === true ? "true" : value === false ? "false" : "";
        break;
      case "choice":
        out[field.key] = choiceName(value) || (field.fallback ?? "");
        break;
      default:
        out[field.key] = typeof value === "string" ? value : "";
    }
  }
  return out;
}

/** What a control's value stores: a JSON value, or undefined for a key left out (none). */
export function recordValue(agent: string, key: string, value: string): unknown {
  const field = (FORM_FIELDS[agent] ?? []).find((f) => f.key === key);
  if (!field) throw new Error(`no form field ${agent}.${key}`);
  if (key === "append_prompt") return value === "" ? null : value;
  if (field.kind === "boolOrNone") return value === "true" ? true : value === "false" ? false : undefined;
  if (value === "") return field.fallback;
  return value;
}

const lineIndent = (text: string, at: number) => {
  const lineStart = text.lastIndexOf("\n", at - 1) + 1;
  return /^[ \t]*/.exec(text.slice(lineStart))![0];
};

/** An object's text from its members' key and value texts, laid out as `like` is. */
function layout(text: string, like: Node | null, at: number, entries: readonly [string, string][]): string {
  // An empty object (or none) says nothing of the layout around it: the text as a whole does.
  const sample = like?.kind === "object" && like.members.length ? text.slice(like.start, like.end) : text;
  const multiline = sample.includes("\n");
  if (!entries.length) return "{}";
  if (!multiline) return `{${entries.map(([k, v]) => `${JSON.stringify(k)}: ${v}`).join(", ")}}`;
  const outer = lineIndent(text, at);
  const first = like?.kind === "object" ? like.members[0] : undefined;
  const ownLine = first && /\n[ \t]*$/.test(text.slice(like!.start, first.start));
  const inner = ownLine ? lineIndent(text, first.start) : `${outer}  `;
  return `{\n${entries.map(([k, v]) => `${inner}${JSON.stringify(k)}: ${v}`).join(",\n")}\n${outer}}`;
}

/**
 * The text with the form's changes written into one variant's settings.
 * `changes` maps a key to its new JSON value; undefined leaves the key out.
 */
export function writeSettings(text: string, agent: string, variant: string, changes: Readonly<Record<string, unknown>>): string {
  const { variant: variantNode, settings } = locate(text, agent, variant);
  const own = RECORD_KEYS[agent] ?? [];
  const required = REQUIRED[agent] ?? {};
  const members = settings?.value.kind === "object" ? settings.value.members : [];
  const raw = (m: Member) => text.slice(m.value.start, m.value.end);
  const isNull = (m: Member) => m.value.kind === "scalar" && m.value.value === null;

  const entries: [string, string][] = [];
  for (const key of own) {
    if (key in changes) {
      const value = changes[key] ?? (key === "append_prompt" ? null : required[key]);
      if (value !== undefined) entries.push([key, JSON.stringify(value)]);
      continue;
    }
    // A key given twice stays twice: the server names that fault on saving.
    const given = members.filter((m) => m.key === key && !isNull(m));
    for (const m of given) entries.push([key, raw(m)]);
    if (given.length) continue;
    if (key === "append_prompt") entries.push([key, "null"]);
    else if (required[key] !== undefined) entries.push([key, JSON.stringify(required[key])]);
  }
  for (const m of members) if (!own.includes(m.key)) entries.push([m.key, raw(m)]);

  if (settings) {
    const node = settings.value;
    const fresh = layout(text, node.kind === "object" ? node : null, settings.start, entries);
    return text.slice(0, node.start) + fresh + text.slice(node.end);
  }
  // A variant without settings gets them as its last member.
  const last = variantNode.members[variantNode.members.length - 1];
  if (!last) {
    const body = layout(text, variantNode, variantNode.start, [[agent, layout(text, variantNode, variantNode.start, entries)]]);
    return text.slice(0, variantNode.start) + body + text.slice(variantNode.end);
  }
  const multiline = text.slice(variantNode.start, variantNode.end).includes("\n");
  // Laid out as a fresh object one level in from the variant's members.
  const object = layout(text, multiline ? null : variantNode, last.start, entries);
  const gap = multiline ? `\n${lineIndent(text, last.start)}` : " ";
  return `${text.slice(0, last.value.end)},${gap}${JSON.stringify(agent)}: ${object}${text.slice(last.value.end)}`;
}

/** One control changed: the text with that value written in. */
export function setFormValue(text: string, agent: string, variant: string, key: string, value: string): string {
  return writeSettings(text, agent, variant, { [key]: recordValue(agent, key, value) });
}

/** Every control of a variant at once, as the form would set them one after another. */
export function setFormValues(text: string, agent: string, variant: string, values: FormValues): string {
  const changes: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(values)) changes[key] = recordValue(agent, key, value);
  return writeSettings(text, agent, variant, changes);
}

/**
 * The choices a choice field offers. A value the record holds that the form does
 * not offer (a Codex sandbox of "auto", a model the list lacks) is shown as it
 * is, so that the control never claims another value than the text.
 */
/** What a choice field's control shows: its value, or for a field without "not set" what unset stands for. */
export function shownChoice(field: FormField, value: string, choices: readonly Choice[]): string {
  if (value !== "" || !field.onlyChoices) return value;
  return field.onlyChoices.unsetShows ?? choices[0]?.value ?? "";
}

export function choicesOf(field: FormField, current: string, agentModels: readonly string[] = SIGNED_OUT_MODELS): Choice[] {
  const offered: Choice[] = field.agentModels ? agentModels.map((value) => ({ value })) : [...(field.choices ?? [])];
  if (current && !offered.some((c) => c.value === current)) offered.push({ value: current });
  return offered;
}
