import { describe, expect, it } from "vitest";
import { task } from "./taskFixture";
import { backoffDelay } from "../live/backoff";
import { AGENT_KEYS, agentChoices } from "./names";
import { agentLabel, columnsOf, shortcutOf } from "./board";
import { catalogs, format, pluralKey, resolveLocale } from "../i18n";
import { waitingOf } from "./waiting";
import { en } from "../i18n/en";
import { firstRunStep } from "./firstRun";
import { themeOf } from "../App";
import type { Config } from "../api/types";
import { readEnvelope, ApiError } from "../api";
import { orderBranches } from "./branches";
import { linesOf, listOf } from "./lists";


describe("columnsOf", () => {
  it("groups by status newest first, skips archived ones and filters by title or description", () => {
    const map = {
      a: task("a", { created_at: "2026-01-01T00:00:00Z" }),
      b: task("b", { created_at: "2026-01-03T00:00:00Z" }),
      c: task("c", { status: "inreview", description: "Fix the Parser" }),
      d: task("d", { archived_at: "2026-01-05T00:00:00Z" }),
    };
    const all = columnsOf(map, "");
    expect(all.todo.map((x) => x.id)).toEqual(["b", "a"]);
    expect(all.inreview.map((x) => x.id)).toEqual(["c"]);
    expect(Object.values(all).flat().some((x) => x.id === "d")).toBe(false);
    const found = columnsOf(map, "  parser ");
    expect(Object.values(found).flat().map((x) => x.id)).toEqual(["c"]);
  });

  it("labels the agent and its variant by their display names", () => {
    const executors = { CLAUDE_CODE: { DEFAULT: { display_name: "Default" }, SONNET_4_5: { display_name: "Sonnet 4.5" } } };
    expect(agentLabel(task("a"))).toBeNull();
    expect(agentLabel(task("a", { default_executor_profile_id: { executor: "CLAUDE_CODE" } }))).toBe("Claude Code");
    expect(agentLabel(task("a", { default_executor_profile_id: { executor: "CLAUDE_CODE", variant: "DEFAULT" } }), executors)).toBe("Claude Code");
    expect(agentLabel(task("a", { default_executor_profile_id: { executor: "CLAUDE_CODE", variant: "SONNET_4_5" } }), executors)).toBe("Claude Code · Sonnet 4.5");
    // Without the profiles, or for a name the page does not know, the keys stand.
    expect(agentLabel(task("a", { default_executor_profile_id: { executor: "CODEX", variant: "HIGH" } }))).toBe("Codex · HIGH");
    expect(agentLabel(task("a", { default_executor_profile_id: { executor: "NEW_AGENT" } }))).toBe("NEW_AGENT");
  });
});

describe("orderBranches", () => {
  it("puts the repository's own branches first and the task branches last, each group in the server's order", () => {
    const b = (name: string, is_current = false, is_remote = false) => ({ name, is_current, is_remote });
    const list = [b("add-a-greeting-1f3a"), b("origin/main", false, true), b("develop"), b("fix-the-bug-00c2-2"), b("main", true), b("release")];
    expect(orderBranches(list).map((x) => x.name)).toEqual(["main", "develop", "release", "origin/main", "add-a-greeting-1f3a", "fix-the-bug-00c2-2"]);
  });
});

describe("project lists", () => {
  it("shows the stored comma list one entry per line and stores the lines the way the server splits them", () => {
    const stored = ".palvirex/rules,\n.ai/rules,\n.cursor/rules";
    expect(linesOf(stored)).toBe(".palvirex/rules\n.ai/rules\n.cursor/rules");
    expect(linesOf(["a", " b "])).toBe("a\nb");
    expect(linesOf(null)).toBe("");
    expect(listOf(" docs/rules \n\n.ai/rules\n")).toBe("docs/rules,\n.ai/rules");
    expect(listOf(linesOf(stored))).toBe(stored);
    expect(listOf(" \n ")).toBeNull();
  });
});

describe("what a task waits for", () => {
  it.each([
    [{ status: "inreview", actions_required_count: 1 }, { kind: "review", count: 1 }],
    [{ status: "inprogress", actions_required_count: 2, has_in_progress_chat: true }, { kind: "approval", count: 2 }],
    [{ status: "inreview", actions_required_count: 0 }, null],
    // Merged or dropped: nothing is waiting, whatever the plan still counts.
    [{ status: "done", actions_required_count: 1 }, null],
    [{ status: "cancelled", actions_required_count: 3 }, null],
  ] as const)("%j", (task, expected) => expect(waitingOf(task)).toEqual(expected));

  it("counts in each language's plural forms", () => {
    const say = (locale: "en" | "ja" | "es", n: number) => format(catalogs[locale][pluralKey(locale, "waiting.review", n)], { count: n });
    expect([1, 2].map((n) => say("en", n))).toEqual(["1 step waits for your review", "2 steps wait for your review"]);
    expect([1, 3].map((n) => say("es", n))).toEqual(["1 paso espera tu revisión", "3 pasos esperan tu revisión"]);
    expect(say("ja", 1)).toBe("1 件のステップがレビュー待ちです");
  });
});

describe("shortcutOf", () => {
  const key = (k: string, tagName = "BODY", mods: Partial<Record<"ctrlKey" | "metaKey" | "altKey", boolean>> = {}) => ({
    key: k,
    target: { tagName } as unknown as EventTarget,
    ctrlKey: false,
    metaKey: false,
    altKey: false,
    ...mods,
  });
  it.each([
    [key("c"), "create"],
    [key("/"), "search"],
    [key("c", "INPUT"), null],
    [key("/", "TEXTAREA"), null],
    [key("c", "BODY", { ctrlKey: true }), null],
    [key("x"), null],
  ])("%#", (event, expected) => expect(shortcutOf(event)).toBe(expected));
});

describe("agentChoices", () => {
  it("lists every agent in one order, those without a profile not ready, then the profiles' own", () => {
    const executors = { OTHER: { DEFAULT: {} }, CODEX: { DEFAULT: {} }, CLAUDE_CODE: { DEFAULT: {} } } as never;
    const choices = agentChoices(executors);
    expect(choices.map((c) => c.key)).toEqual([...AGENT_KEYS, "OTHER"]);
    expect(choices.filter((c) => c.ready).map((c) => c.key)).toEqual(["CLAUDE_CODE", "CODEX", "OTHER"]);
    expect(choices.find((c) => c.key === "OPENCODE")).toEqual({ key: "OPENCODE", name: "OpenCode", ready: false });
  });
});

describe("backoffDelay", () => {
  it("doubles from the base up to the cap, jitter only shortens", () => {
    expect([0, 1, 2, 3].map((n) => backoffDelay(n, () => 0))).toEqual([200, 400, 800, 800]);
    expect(backoffDelay(50, () => 0)).toBe(800);
    expect(backoffDelay(1, () => 1)).toBe(320);
  });
});

describe("i18n", () => {
  it("every catalog has every key, none empty, with the same placeholders", () => {
    const placeholders = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
    for (const [locale, catalog] of Object.entries(catalogs)) {
      expect(Object.keys(catalog).sort(), locale).toEqual(Object.keys(en).sort());
      for (const [k, v] of Object.entries(catalog)) {
        expect(v.trim(), `${locale} ${k}`).not.toBe("");
        expect(placeholders(v), `${locale} ${k}`).toEqual(placeholders(en[k as keyof typeof en]));
      }
    }
  });

  it.each([
    ["JA", ["en-US"], "ja"],
    ["ES", [], "es"],
    ["EN", ["ja"], "en"],
    ["BROWSER", ["fr-FR", "es-MX", "ja"], "es"],
    ["BROWSER", ["fr"], "en"],
    [undefined, ["ja-JP"], "ja"],
  ] as const)("%s with %j gives %s", (setting, langs, expected) => {
    expect(resolveLocale(setting, langs)).toBe(expected);
  });

  it("fills named placeholders and leaves unknown ones", () => {
    expect(format("{count} of {total} {x}", { count: 2, total: 3 })).toBe("2 of 3 {x}");
  });
});

describe("configuration-driven shell", () => {
  const config = (over: Partial<Config>): Config =>
    ({ theme: "SYSTEM", disclaimer_acknowledged: true, onboarding_acknowledged: true, telemetry_acknowledged: true, ...over }) as Config;
  it("asks the first-run steps in order", () => {
    expect(firstRunStep(config({ disclaimer_acknowledged: false, onboarding_acknowledged: false }))).toBe("disclaimer");
    expect(firstRunStep(config({ onboarding_acknowledged: false, telemetry_acknowledged: false }))).toBe("onboarding");
    expect(firstRunStep(config({ telemetry_acknowledged: false }))).toBe("telemetry");
    expect(firstRunStep(config({}))).toBeNull();
  });
  it("follows the OS only for SYSTEM", () => {
    expect([themeOf("LIGHT", true), themeOf("DARK", false), themeOf("SYSTEM", true), themeOf("SYSTEM", false)]).toEqual([
      "light",
      "dark",
      "dark",
      "light",
    ]);
  });
});

describe("readEnvelope", () => {
  const answer = (status: number, body: string) => new Response(body, { status });
  it("returns data of a successful envelope and throws the envelope's message otherwise", async () => {
    await expect(readEnvelope(answer(200, '{"success":true,"data":[1],"error_data":null,"message":null}'))).resolves.toEqual([1]);
    const failed = readEnvelope(answer(409, '{"success":false,"data":null,"error_data":{"k":1},"message":"Branch exists"}'));
    await expect(failed).rejects.toMatchObject({ message: "Branch exists", status: 409, errorData: { k: 1 } });
    await expect(readEnvelope(answer(400, "Failed to deserialize query string"))).rejects.toBeInstanceOf(ApiError);
    await expect(readEnvelope(answer(400, "Failed to deserialize query string"))).rejects.toHaveProperty("message", "Failed to deserialize query string");
  });

  it("takes the words of a failure's data when the envelope has no message", async () => {
    const cases: [string, string][] = [
      // An editor that would not start: 200, the record in the data, no message.
      [
        '{"success":false,"data":null,"message":null,"error_data":{"editor_type":"VS Code","error_type":"NOT_FOUND","message":"Failed to open VS Code","install_url":null,"help_text":"VS Code may not be installed or not in your PATH."}}',
        "Failed to open VS Code. VS Code may not be installed or not in your PATH.",
      ],
      ['{"success":false,"data":null,"message":null,"error_data":{"message":"Failed to open Zed: boom","help_text":null}}', "Failed to open Zed: boom."],
      ['{"success":false,"data":null,"message":null,"error_data":"TOKEN_INVALID"}', "HTTP 200"],
    ];
    for (const [body, text] of cases) await expect(readEnvelope(answer(200, body))).rejects.toHaveProperty("message", text);
  });
});
