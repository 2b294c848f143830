// The settings form holds the configuration record flattened to dotted paths
// ("editor.editor_type"), which are also the paths the server names in its 422
// texts, so an answer finds its field without a second table.

import type { Config } from "../../api/types";

/** What the server answers in place of every stored secret. */
export const SECRET_PLACEHOLDER = "********";

export type FieldKind = "select" | "text" | "optionalText" | "bool" | "nullableBool" | "port" | "profile" | "optionalProfile";

export interface FieldSpec {
  key: string;
  kind: FieldKind;
}

/** Every field of the record a user sets, in the order the form shows them. */
export const FIELDS: readonly FieldSpec[] = [
  { key: "theme", kind: "select" },
  { key: "language", kind: "select" },
  { key: "editor.editor_type", kind: "select" },
  { key: "editor.custom_command", kind: "optionalText" },
  { key: "executor_profile", kind: "profile" },
  { key: "reviewer_profile", kind: "optionalProfile" },
  { key: "notifications.sound_enabled", kind: "bool" },
  { key: "notifications.sound_file", kind: "select" },
  { key: "notifications.push_enabled", kind: "bool" },
  { key: "analytics_enabled", kind: "nullableBool" },
  { key: "workspace_dir", kind: "optionalText" },
  { key: "default_projects_location", kind: "optionalText" },
  { key: "task_specs_root_folder", kind: "text" },
  { key: "github.default_pr_base", kind: "optionalText" },
  { key: "auto_commit_enabled", kind: "bool" },
  { key: "auto_push_enabled", kind: "bool" },
  { key: "auto_archive_after", kind: "select" },
  { key: "preferred_backend_port", kind: "port" },
  { key: "remote_backend.url", kind: "optionalText" },
  { key: "cloud.enabled", kind: "bool" },
  { key: "cloud.auth_url", kind: "text" },
  { key: "cloud.api_url", kind: "text" },
];

/** The secrets a user replaces or clears here; the cloud tokens go with the cloud sign-out. */
export const SECRETS = ["github.pat", "github.oauth_token", "remote_backend.palvirex_token"] as const;
export type SecretKey = (typeof SECRETS)[number];

export type SecretEdit = { kind: "keep" } | { kind: "replace"; value: string } | { kind: "clear" };

export type FormValues = Record<string, string | boolean>;

type Json = unknown;

export function getPath(record: Json, path: string): Json {
  let at: Json = record;
  for (const part of path.split(".")) {
    if (at === null || typeof at !== "object") return undefined;
    at = (at as Record<string, Json>)[part];
  }
  return at;
}

/** A copy of `record` with `path` set; the objects on the way are created when missing. */
export function setPath<T>(record: T, path: string, value: Json): T {
  const [head, ...rest] = path.split(".");
  const base = record !== null && typeof record === "object" ? (record as Record<string, Json>) : {};
  const next = rest.length ? setPath(base[head!], rest.join("."), value) : value;
  return { ...base, [head!]: next } as T;
}

export function profileText(id: unknown): string {
  if (!id || typeof id !== "object") return "";
  const { executor, variant } = id as { executor?: string; variant?: string | null };
  if (!executor) return "";
  // An id naming DEFAULT and one naming no variant pick the same profile.
  return variant && variant !== "DEFAULT" ? `${executor}:${variant}` : executor;
}

export function profileFromText(text: string): { executor: string; variant?: string } | null {
  if (!text) return null;
  const at = text.indexOf(":");
  if (at < 0) return { executor: text };
  return { executor: text.slice(0, at), variant: text.slice(at + 1) };
}

function formValue(spec: FieldSpec, value: Json): string | boolean {
  switch (spec.kind) {
    case "bool":
      return value === true;
    case "nullableBool":
      // None counts as on.
      return value !== false;
    case "port":
      return typeof value === "number" ? String(value) : "";
    case "profile":
    case "optionalProfile":
      return profileText(value);
    default:
      return typeof value === "string" ? value : "";
  }
}

export function fromRecord(config: Config): FormValues {
  const out: FormValues = {};
  for (const spec of FIELDS) out[spec.key] = formValue(spec, getPath(config, spec.key));
  return out;
}

function recordValue(spec: FieldSpec, value: string | boolean): Json {
  switch (spec.kind) {
    case "bool":
    case "nullableBool":
      return value === true;
    case "optionalText":
      return value === "" ? null : value;
    case "port": {
      const text = String(value).trim();
      if (text === "") return null;
      // Anything that is not a whole number goes as typed: the server's answer names the fault.
      return /^-?\d+$/.test(text) ? Number(text) : text;
    }
    case "profile":
    case "optionalProfile":
      return profileFromText(String(value));
    default:
      return value;
  }
}

/**
 * The record to send: `base` with the fields the form changed and the secret
 * edits. Untouched fields keep their stored form (a none stays none), and an
 * untouched secret goes back as the placeholder, which the server keeps.
 */
export function toRecord(base: Config, values: FormValues, secrets: Partial<Record<SecretKey, SecretEdit>> = {}): Config {
  const before = fromRecord(base);
  let out: Config = base;
  for (const spec of FIELDS) {
    const value = values[spec.key];
    if (value === undefined || value === before[spec.key]) continue;
    out = setPath(out, spec.key, recordValue(spec, value));
  }
  for (const key of SECRETS) {
    const edit = secrets[key];
    if (!edit || edit.kind === "keep") continue;
    if (key.startsWith("remote_backend.") && edit.kind === "clear" && !getPath(out, "remote_backend")) continue;
    out = setPath(out, key, edit.kind === "replace" ? edit.value : null);
  }
  return out;
}

/** The secret as the page may show it. */
export function secretState(value: unknown): "set" | "unset" {
  return typeof value === "string" ? "set" : "unset";
}

const REJECTION = "Failed to deserialize the JSON body into the target type: ";

/**
 * The field a 422 text names: its path is the one the form uses, or starts
 * with one ("executor_profile.executor"). Null when the text names no field of
 * the form; the page then shows it above the form.
 */
export function fieldOfRejection(text: string): string | null {
  if (!text.startsWith(REJECTION)) return null;
  const rest = text.slice(REJECTION.length);
  const match = /^([A-Za-z0-9_]+(?:\.[A-Za-z0-9_]+|\[\d+\])*): /.exec(rest);
  if (!match) return null;
  const path = match[1]!.replace(/\[\d+\]/g, "");
  const known = [...FIELDS.map((f) => f.key), ...SECRETS];
  let best: string | null = null;
  for (const key of known) {
    if ((path === key || path.startsWith(`${key}.`)) && (!best || key.length > best.length)) best = key;
  }
  if (best) return best;
  // A sub-record named whole ("notifications: invalid type ...") goes to its first field.
  return known.find((key) => key.startsWith(`${path}.`)) ?? null;
}
