import { describe, expect, it } from "vitest";
import { choicesOf, FORM_FIELDS, shownChoice, SIGNED_OUT_MODELS } from "./agentForm";

const field = (agent: string, key: string) => FORM_FIELDS[agent]!.find((f) => f.key === key)!;

describe("choice fields offered without a 'not set'", () => {
  it.each([
    // Codex's sandbox: its three choices; unset runs, and shows, as workspace-write.
    ["CODEX", "sandbox", "", ["read-only", "workspace-write", "danger-full-access"], "workspace-write"],
    ["CODEX", "sandbox", "read-only", ["read-only", "workspace-write", "danger-full-access"], "read-only"],
    // The maker's agent signed out: the single choice "auto".
    ["KIV_CLI", "model", "", ["auto"], "auto"],
  ])("%s %s = %j", (agent, key, value, offered, shown) => {
    const f = field(agent, key);
    expect(f.onlyChoices).toBeDefined();
    const choices = choicesOf(f, value, SIGNED_OUT_MODELS);
    expect(choices.map((c) => c.value)).toEqual(offered);
    expect(shownChoice(f, value, choices)).toBe(shown);
  });

  it("a field that may be unset shows its empty value", () => {
    const effort = field("CODEX", "model_reasoning_effort");
    expect(effort.onlyChoices).toBeUndefined();
    expect(shownChoice(effort, "", choicesOf(effort, ""))).toBe("");
  });
});
