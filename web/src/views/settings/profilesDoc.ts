// Edits of the profiles document ({"executors": {agent: {variant: {...}}}}) made
// by the buttons beside the editor. They work on the text the user is editing and
// give text back, so whatever the user typed elsewhere in it stays.

import defaults from "../../../../assets/profiles/default_profiles.json";

type VariantObject = Record<string, unknown> & { display_name?: string | null; is_deleted?: boolean | null };
export type ProfilesDocument = { executors: Record<string, Record<string, VariantObject>> } & Record<string, unknown>;

const builtIn: Record<string, readonly string[]> = Object.fromEntries(
  Object.entries((defaults as { executors: Record<string, Record<string, unknown>> }).executors).map(([agent, variants]) => [
    agent,
    Object.keys(variants),
  ]),
);

export function isBuiltInVariant(agent: string, variant: string): boolean {
  return builtIn[agent]?.includes(variant) ?? false;
}

export class ProfilesEditError extends Error {
  constructor(readonly code: "parse" | "shape" | "noAgent" | "noVariant" | "exists" | "emptyName" | "default") {
    super(code);
  }
}

export function parseProfiles(text: string): ProfilesDocument {
  let doc: unknown;
  try {
    doc = JSON.parse(text);
  } catch {
    throw new ProfilesEditError("parse");
  }
  const executors = (doc as { executors?: unknown } | null)?.executors;
  if (!doc || typeof doc !== "object" || !executors || typeof executors !== "object" || Array.isArray(executors)) {
    throw new ProfilesEditError("shape");
  }
  return doc as ProfilesDocument;
}

const show = (doc: ProfilesDocument) => JSON.stringify(doc, null, 2);

export interface VariantRow {
  agent: string;
  variant: string;
  displayName: string | null;
  builtIn: boolean;
  deleted: boolean;
}

export function listVariants(doc: ProfilesDocument): VariantRow[] {
  const rows: VariantRow[] = [];
  for (const agent of Object.keys(doc.executors).sort()) {
    const variants = doc.executors[agent] ?? {};
    const names = Object.keys(variants).sort((a, b) => (a === "DEFAULT" ? -1 : b === "DEFAULT" ? 1 : a.localeCompare(b)));
    for (const variant of names) {
      const v = variants[variant]!;
      rows.push({
        agent,
        variant,
        displayName: typeof v.display_name === "string" ? v.display_name : null,
        builtIn: isBuiltInVariant(agent, variant),
        deleted: v.is_deleted === true,
      });
    }
  }
  return rows;
}

function words(name: string): string[] {
  const out: string[] = [];
  let word = "";
  const chars = [...name];
  const kind = (c: string | undefined) =>
    c === undefined ? "" : /[0-9]/.test(c) ? "digit" : c !== c.toLowerCase() && c === c.toUpperCase() ? "upper" : c !== c.toUpperCase() ? "lower" : "other";
  for (let i = 0; i < chars.length; i++) {
    const c = chars[i]!;
    if (c === "_" || c === "-" || c === " ") {
      if (word) out.push(word);
      word = "";
      continue;
    }
    const prev = kind(chars[i - 1]);
    const here = kind(c);
    const next = kind(chars[i + 1]);
    const letter = (k: string) => k === "upper" || k === "lower";
    const boundary =
      word !== "" &&
      ((prev === "lower" && here === "upper") ||
        (letter(prev) && here === "digit") ||
        (prev === "digit" && letter(here)) ||
        (prev === "upper" && here === "upper" && next === "lower"));
    if (boundary) {
      out.push(word);
      word = "";
    }
    word += c;
  }
  if (word) out.push(word);
  return out;
}

/** The form the server keeps variant names in: "my variant" and "myVariant" are "MY_VARIANT". */
export function canonicalVariantName(name: string): string {
  if (name.toLowerCase() === "default") return "DEFAULT";
  const once = words(name).map((w) => w.toLowerCase()).join("_");
  return words(once).map((w) => w.toUpperCase()).join("_");
}

function agentOf(doc: ProfilesDocument, agent: string) {
  const variants = doc.executors[agent];
  if (!variants) throw new ProfilesEditError("noAgent");
  return variants;
}

function withVariant(doc: ProfilesDocument, agent: string, name: string, value: VariantObject): string {
  const variants = agentOf(doc, agent);
  return show({ ...doc, executors: { ...doc.executors, [agent]: { ...variants, [name]: value } } });
}

function freshName(doc: ProfilesDocument, agent: string, rawName: string): string {
  const name = canonicalVariantName(rawName);
  if (!name) throw new ProfilesEditError("emptyName");
  const existing = agentOf(doc, agent)[name];
  // A built-in variant marked deleted is still there; taking its name over would bring it back changed.
  if (existing) throw new ProfilesEditError("exists");
  return name;
}

/**
 * A new variant with the agent's settings left at their defaults. An agent the
 * document does not hold yet (OpenCode has no built-in profile) comes in with
 * the DEFAULT variant every agent must keep, beside the new one.
 */
export function addVariant(text: string, agent: string, rawName: string): string {
  let doc = parseProfiles(text);
  if (!doc.executors[agent]) {
    const name = canonicalVariantName(rawName);
    if (!name) throw new ProfilesEditError("emptyName");
    doc = { ...doc, executors: { ...doc.executors, [agent]: { DEFAULT: { display_name: "Default", [agent]: {} } } } };
    if (name === "DEFAULT") return show(doc);
  }
  const name = freshName(doc, agent, rawName);
  return withVariant(doc, agent, name, { display_name: rawName.trim(), [agent]: {} });
}

/** A new variant holding a copy of another one's settings. */
export function copyVariant(text: string, agent: string, from: string, rawName: string): string {
  const doc = parseProfiles(text);
  const source = agentOf(doc, agent)[from];
  if (!source) throw new ProfilesEditError("noVariant");
  const name = freshName(doc, agent, rawName);
  const copy = structuredClone(source);
  delete copy.is_deleted;
  return withVariant(doc, agent, name, { ...copy, display_name: rawName.trim() });
}

/**
 * Deletes a variant. A built-in one is marked deleted instead of removed: one left
 * out of the document would come back from the built-in profiles. DEFAULT stays.
 */
export function deleteVariant(text: string, agent: string, variant: string): string {
  const doc = parseProfiles(text);
  const variants = agentOf(doc, agent);
  const current = variants[variant];
  if (!current) throw new ProfilesEditError("noVariant");
  if (variant === "DEFAULT") throw new ProfilesEditError("default");
  if (isBuiltInVariant(agent, variant)) return withVariant(doc, agent, variant, { ...current, is_deleted: true });
  const rest = { ...variants };
  delete rest[variant];
  return show({ ...doc, executors: { ...doc.executors, [agent]: rest } });
}
