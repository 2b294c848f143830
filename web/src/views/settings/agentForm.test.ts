import { describe, expect, it } from "vitest";
import {
  AgentFormError,
  choicesOf,
  FORM_FIELDS,
  formValues,
  readSettings,
  setFormValue,
  setFormValues,
  writeSettings,
  type FormValues,
} from "./agentForm";

// A profile text as the server shows it, one variant holding `settings`.
const profileText = (agent: string, settings: Record<string, unknown>) =>
  JSON.stringify({ executors: { [agent]: { DEFAULT: { display_name: "Default", [agent]: settings } } } }, null, 2);

interface Case {
  agent: string;
  name: string;
  stored: Record<string, unknown>;
  form: FormValues;
  /** The settings after the form's change, in the written order. */
  record: Record<string, unknown>;
  /** The form as it reads the changed text. */
  back: FormValues;
  /** Written again from the form, a value in the one-member object form becomes its name. */
  asName?: Record<string, unknown>;
}

const cases: Case[] = [
  {
    agent: "CLAUDE_CODE",
    name: "set, and true turned to false",
    stored: { model: "claude-opus-4-5", dangerously_skip_permissions: true, plan: true, yolo: true },
    form: { append_prompt: "Be brief.", dangerously_skip_permissions: "false" },
    record: { append_prompt: "Be brief.", plan: true, model: "claude-opus-4-5", dangerously_skip_permissions: false, yolo: true },
    back: { append_prompt: "Be brief.", model: "claude-opus-4-5", dangerously_skip_permissions: "false" },
  },
  {
    agent: "CLAUDE_CODE",
    name: "cleared: the keys go, append_prompt stays as null",
    stored: { append_prompt: "old", model: "claude-opus-4-5", dangerously_skip_permissions: false, plan: true },
    form: { append_prompt: "", model: "", dangerously_skip_permissions: "" },
    record: { append_prompt: null, plan: true },
    back: { append_prompt: "", model: "", dangerously_skip_permissions: "" },
  },
  {
    agent: "AMP",
    name: "false is kept, none leaves the key out",
    stored: { additional_params: ["--x"], dangerously_allow_all: true },
    form: { dangerously_allow_all: "false" },
    record: { append_prompt: null, dangerously_allow_all: false, additional_params: ["--x"] },
    back: { append_prompt: "", dangerously_allow_all: "false" },
  },
  {
    agent: "AMP",
    name: "cleared",
    stored: { dangerously_allow_all: false, stray: 1 },
    form: { dangerously_allow_all: "" },
    record: { append_prompt: null, stray: 1 },
    back: { append_prompt: "", dangerously_allow_all: "" },
  },
  {
    agent: "GEMINI",
    name: "a model chosen",
    stored: { yolo: true },
    form: { model: "flash" },
    record: { append_prompt: null, model: "flash", yolo: true },
    back: { append_prompt: "", model: "flash" },
  },
  {
    agent: "GEMINI",
    name: "an absent model reads and is written as default",
    stored: { yolo: false },
    form: { append_prompt: "x" },
    record: { append_prompt: "x", model: "default", yolo: false },
    back: { append_prompt: "x", model: "default" },
  },
  {
    agent: "GEMINI",
    name: "the one-member object form reads as its name and stays as written",
    stored: { model: { flash: null } },
    form: { append_prompt: "y" },
    record: { append_prompt: "y", model: { flash: null } },
    back: { append_prompt: "y", model: "flash" },
    asName: { append_prompt: "y", model: "flash" },
  },
  {
    agent: "QWEN_CODE",
    name: "cleared prompt, false kept",
    stored: { yolo: false, append_prompt: "old", model: "other agent's" },
    form: { append_prompt: "" },
    record: { append_prompt: null, yolo: false, model: "other agent's" },
    back: { append_prompt: "" },
  },
  {
    agent: "CODEX",
    name: "always ask, and an effort",
    stored: { model: "gpt-5.1", sandbox: "danger-full-access", ask_for_approval: "on-request", oss: null, base_command_override: "codex-x" },
    form: { sandbox: "read-only", model_reasoning_effort: "xhigh" },
    record: {
      append_prompt: null,
      sandbox: "read-only",
      ask_for_approval: "on-request",
      model: "gpt-5.1",
      model_reasoning_effort: "xhigh",
      base_command_override: "codex-x",
    },
    back: { append_prompt: "", sandbox: "read-only", model: "gpt-5.1", model_reasoning_effort: "xhigh" },
  },
  {
    agent: "CODEX",
    name: "everything cleared",
    stored: { injected_mcp_config: { a: {} }, model_reasoning_effort: "low", sandbox: "workspace-write", model: "gpt-5.1", oss: false },
    form: { append_prompt: "", sandbox: "", model: "", model_reasoning_effort: "" },
    record: { append_prompt: null, oss: false, injected_mcp_config: { a: {} } },
    back: { append_prompt: "", sandbox: "", model: "", model_reasoning_effort: "" },
  },
  {
    agent: "CURSOR",
    name: "a model; a key in other letter case is not the field",
    stored: { Force: false, model: "auto", force: true },
    form: { model: "sonnet-4.5" },
    record: { append_prompt: null, force: true, model: "sonnet-4.5", Force: false },
    back: { append_prompt: "", model: "sonnet-4.5" },
  },
  {
    agent: "COPILOT",
    name: "a model between the prompt and the tools",
    stored: { add_dir: [], allow_all_tools: true },
    form: { model: "gpt-5" },
    record: { append_prompt: null, model: "gpt-5", allow_all_tools: true, add_dir: [] },
    back: { append_prompt: "", model: "gpt-5" },
  },
  {
    agent: "OPENCODE",
    name: "model before agent",
    stored: { mode: "plan", agent: "build" },
    form: { model: "m1" },
    record: { append_prompt: null, model: "m1", agent: "build", mode: "plan" },
    back: { append_prompt: "", model: "m1", agent: "build" },
  },
  {
    agent: "OPENCODE",
    name: "agent cleared",
    stored: { agent: "build", model: "m1" },
    form: { agent: "" },
    record: { append_prompt: null, model: "m1" },
    back: { append_prompt: "", model: "m1", agent: "" },
  },
  {
    agent: "KIV_CLI",
    name: "a model chosen; agent is no key of this record",
    stored: { model: "auto-plus", agent: "a" },
    form: { model: "auto", append_prompt: "Note." },
    record: { append_prompt: "Note.", model: "auto", agent: "a" },
    back: { append_prompt: "Note.", model: "auto" },
  },
  {
    agent: "KIV_CLI",
    name: "model cleared",
    stored: { model: "auto-plus" },
    form: { model: "" },
    record: { append_prompt: null },
    back: { append_prompt: "", model: "" },
  },
];

describe("agent settings form and record", () => {
  it.each(cases.map((c) => [`${c.agent}: ${c.name}`, c] as const))("%s", (_name, c) => {
    const text = setFormValues(profileText(c.agent, c.stored), c.agent, "DEFAULT", c.form);
    const settings = readSettings(text, c.agent, "DEFAULT");
    // The written order counts, so the texts are compared, not the objects.
    expect(JSON.stringify(settings)).toBe(JSON.stringify(c.record));
    expect(formValues(c.agent, settings)).toEqual(c.back);
    // Writing what the form reads changes nothing more.
    const again = setFormValues(text, c.agent, "DEFAULT", formValues(c.agent, settings));
    if (c.asName) expect(JSON.stringify(readSettings(again, c.agent, "DEFAULT"))).toBe(JSON.stringify(c.asName));
    else expect(again).toBe(text);
  });

  it("has a form for every agent, each starting with Append Prompt", () => {
    expect(Object.keys(FORM_FIELDS).sort()).toEqual(
      ["AMP", "CLAUDE_CODE", "CODEX", "COPILOT", "CURSOR", "GEMINI", "KIV_CLI", "OPENCODE", "QWEN_CODE"],
    );
    for (const fields of Object.values(FORM_FIELDS)) expect(fields[0]!.key).toBe("append_prompt");
  });

  it("rewrites only the one settings object and keeps the bytes of what the form does not show", () => {
    const text = `{"executors": {
    "CODEX": {
        "DEFAULT": {"display_name": "Default",
            "CODEX": {
                "extra": 1.50,
                "additional_params": [ "--a" ,"b" ],
                "model": "gpt-5.1"
            }
        },
        "OTHER": {"CODEX": {"model":   "kept"}}
    }
}}`;
    const out = setFormValue(text, "CODEX", "DEFAULT", "sandbox", "read-only");
    expect(out).toBe(`{"executors": {
    "CODEX": {
        "DEFAULT": {"display_name": "Default",
            "CODEX": {
                "append_prompt": null,
                "sandbox": "read-only",
                "model": "gpt-5.1",
                "additional_params": [ "--a" ,"b" ],
                "extra": 1.50
            }
        },
        "OTHER": {"CODEX": {"model":   "kept"}}
    }
}}`);
    // A compact object stays compact.
    expect(setFormValue(out, "CODEX", "OTHER", "model", "")).toContain(`"OTHER": {"CODEX": {"append_prompt": null}}`);
  });

  it("keeps an empty prompt the record holds while another field changes", () => {
    const text = setFormValue(profileText("CURSOR", { append_prompt: "" }), "CURSOR", "DEFAULT", "model", "gpt-5");
    expect(readSettings(text, "CURSOR", "DEFAULT")).toEqual({ append_prompt: "", model: "gpt-5" });
  });

  it("lays out settings written into an empty object or a variant without any as the text around them", () => {
    const empty = profileText("CODEX", {});
    expect(setFormValue(empty, "CODEX", "DEFAULT", "sandbox", "read-only")).toBe(
      empty.replace(`"CODEX": {}`, `"CODEX": {\n          "append_prompt": null,\n          "sandbox": "read-only"\n        }`),
    );
    const bare = JSON.stringify({ executors: { AMP: { DEFAULT: { display_name: "Default" } } } }, null, 2);
    const out = setFormValue(bare, "AMP", "DEFAULT", "dangerously_allow_all", "true");
    expect(out).toContain(`"display_name": "Default",\n        "AMP": {\n          "append_prompt": null,\n          "dangerously_allow_all": true\n        }\n      }`);
    expect(readSettings(out, "AMP", "DEFAULT")).toEqual({ append_prompt: null, dangerously_allow_all: true });
  });

  it("replaces settings that are no object, and leaves a key given twice for the server to name unless the form sets it", () => {
    const notAnObject = setFormValue(profileText("CODEX", null as unknown as Record<string, unknown>), "CODEX", "DEFAULT", "model", "gpt-5");
    expect(readSettings(notAnObject, "CODEX", "DEFAULT")).toEqual({ append_prompt: null, model: "gpt-5" });

    const twice = `{"executors": {"CURSOR": {"DEFAULT": {"CURSOR": {"force": true, "model": "a", "force": false}}}}}`;
    const prompt = setFormValue(twice, "CURSOR", "DEFAULT", "append_prompt", "p");
    expect(prompt).toBe(`{"executors": {"CURSOR": {"DEFAULT": {"CURSOR": {"append_prompt": "p", "force": true, "force": false, "model": "a"}}}}}`);
    expect(setFormValue(twice, "CURSOR", "DEFAULT", "model", "")).toContain(`{"append_prompt": null, "force": true, "force": false}`);
    const modelTwice = `{"executors": {"CURSOR": {"DEFAULT": {"CURSOR": {"model": null, "model": "a"}}}}}`;
    expect(setFormValue(modelTwice, "CURSOR", "DEFAULT", "model", "b")).toContain(`{"append_prompt": null, "model": "b"}`);
  });

  it("refuses a text that is no JSON and a variant the text lacks", () => {
    const codes = (f: () => unknown) => {
      try {
        f();
      } catch (e) {
        return e instanceof AgentFormError ? e.code : String(e);
      }
      return "none";
    };
    expect(codes(() => writeSettings('{"executors": {', "AMP", "DEFAULT", {}))).toBe("parse");
    expect(codes(() => readSettings('{"executors": {}} x', "AMP", "DEFAULT"))).toBe("parse");
    expect(codes(() => readSettings(profileText("AMP", {}), "AMP", "FAST"))).toBe("noVariant");
  });

  it("offers the choices the form has, plus the record's own value when the form lacks it", () => {
    const [, sandbox] = FORM_FIELDS.CODEX!;
    expect(choicesOf(sandbox!, "").map((c) => c.value)).toEqual(["read-only", "workspace-write", "danger-full-access"]);
    expect(choicesOf(sandbox!, "auto").map((c) => c.value)).toEqual(["read-only", "workspace-write", "danger-full-access", "auto"]);
    const [, model] = FORM_FIELDS.KIV_CLI!;
    // Signed out, only "auto" is offered; a stored model still shows.
    expect(choicesOf(model!, "auto-plus").map((c) => c.value)).toEqual(["auto", "auto-plus"]);
    expect(choicesOf(model!, "m2", ["m1", "m2"]).map((c) => c.value)).toEqual(["m1", "m2"]);
  });
});
