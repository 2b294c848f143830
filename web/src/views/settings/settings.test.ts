import { describe, expect, it } from "vitest";
import { nextPollDelay } from "./AccountSettings";
import type { PollStatus } from "../../api";
import type { Config } from "../../api/types";
import { fieldOfRejection, fromRecord, SECRET_PLACEHOLDER, secretState, toRecord } from "./configForm";
import { addVariant, canonicalVariantName, copyVariant, deleteVariant, listVariants, parseProfiles, ProfilesEditError } from "./profilesDoc";
import { instructionSteps, loginOutcome, setupState } from "./setupLogic";

// A record as the server answers it: secrets as the placeholder, absent
// optional members left out.
const stored = (): Config =>
  ({
    config_version: "v16",
    theme: "SYSTEM",
    executor_profile: { executor: "CLAUDE_CODE" },
    disclaimer_acknowledged: true,
    onboarding_acknowledged: true,
    telemetry_acknowledged: true,
    notifications: { sound_enabled: true, push_enabled: true, sound_file: "CHIME" },
    editor: { editor_type: "VS_CODE", custom_command: null },
    github: { pat: SECRET_PLACEHOLDER, oauth_token: null, username: "octo", primary_email: null, default_pr_base: "main" },
    analytics_enabled: null,
    workspace_dir: null,
    last_app_version: "0.0.95",
    show_release_notes: false,
    language: "BROWSER",
    cloud: { auth_url: "", api_url: "", enabled: false },
    task_specs_root_folder: ".orvanta/tasks",
    auto_commit_enabled: true,
    auto_push_enabled: false,
    auto_archive_after: "days7",
    preferred_backend_port: 38211,
    anonymous_id: "5d647c88-136a-492b-97c5-8c515de1b89d",
  }) as Config;

describe("settings form and record", () => {
  it("gives back the stored record unchanged when nothing was edited", () => {
    const config = stored();
    // Nones stay nones (no false for an unset analytics choice, no "" for a folder),
    // and the placeholder goes back so that the server keeps the stored token.
    expect(toRecord(config, fromRecord(config))).toEqual(config);
  });

  it.each([
    ["theme", "DARK", (c: Config) => c.theme, "DARK"],
    ["editor.editor_type", "CUSTOM", (c: Config) => c.editor.editor_type, "CUSTOM"],
    ["editor.custom_command", "zed --wait", (c: Config) => c.editor.custom_command, "zed --wait"],
    ["workspace_dir", "", (c: Config) => c.workspace_dir, null],
    ["github.default_pr_base", "", (c: Config) => (c.github as { default_pr_base: unknown }).default_pr_base, null],
    ["analytics_enabled", false, (c: Config) => c.analytics_enabled, false],
    ["preferred_backend_port", " 4000 ", (c: Config) => c.preferred_backend_port, 4000],
    ["preferred_backend_port", "", (c: Config) => c.preferred_backend_port, null],
    // Not a number: sent as typed so that the server's answer names the fault.
    ["preferred_backend_port", "80a", (c: Config) => c.preferred_backend_port, "80a"],
    ["executor_profile", "CODEX:5_1_HIGH", (c: Config) => c.executor_profile, { executor: "CODEX", variant: "5_1_HIGH" }],
    ["reviewer_profile", "GEMINI", (c: Config) => c.reviewer_profile, { executor: "GEMINI" }],
    ["remote_backend.url", "http://127.0.0.1:9", (c: Config) => c.remote_backend, { url: "http://127.0.0.1:9" }],
  ] as const)("maps the form's %s = %j into the record", (key, value, read, expected) => {
    const config = stored();
    const next = toRecord(config, { ...fromRecord(config), [key]: value });
    expect(read(next)).toEqual(expected);
    // Only that field changed.
    const others = { ...next } as Record<string, unknown>;
    const before = { ...config } as Record<string, unknown>;
    const top = key.split(".")[0]!;
    delete others[top];
    delete before[top];
    expect(others).toEqual(before);
  });

  it("shows a profile naming DEFAULT as the agent's default and leaves it as stored", () => {
    const config = { ...stored(), executor_profile: { executor: "CODEX", variant: "DEFAULT" } } as Config;
    expect(fromRecord(config).executor_profile).toBe("CODEX");
    expect(toRecord(config, fromRecord(config)).executor_profile).toEqual({ executor: "CODEX", variant: "DEFAULT" });
    expect(toRecord(config, { ...fromRecord(config), executor_profile: "GEMINI" }).executor_profile).toEqual({ executor: "GEMINI" });
  });

  it("replaces, clears or keeps each secret as asked", () => {
    const config = stored();
    const values = fromRecord(config);
    expect(toRecord(config, values, { "github.pat": { kind: "clear" } }).github).toMatchObject({ pat: null });
    expect(toRecord(config, values, { "github.oauth_token": { kind: "replace", value: "gho_new" } }).github).toMatchObject({
      pat: SECRET_PLACEHOLDER,
      oauth_token: "gho_new",
    });
    expect(toRecord(config, values, { "github.pat": { kind: "keep" } })).toEqual(config);
    // Clearing the token of a remote backend that is not configured adds no record.
    expect(toRecord(config, values, { "remote_backend.palvirex_token": { kind: "clear" } })).not.toHaveProperty("remote_backend");
    expect(secretState(SECRET_PLACEHOLDER)).toBe("set");
    expect(secretState(null)).toBe("unset");
    expect(secretState(undefined)).toBe("unset");
  });
});

describe("the field a 422 text names", () => {
  const prefix = "Failed to deserialize the JSON body into the target type: ";
  it.each([
    ["theme: unknown variant `PURPLE`, expected one of `LIGHT`, `DARK`, `SYSTEM` at line 1 column 43", "theme"],
    ["editor.editor_type: unknown variant `NOPE`, expected one of `VS_CODE` at line 1 column 9", "editor.editor_type"],
    ["preferred_backend_port: invalid value: integer `99999`, expected u16 at line 1 column 882", "preferred_backend_port"],
    ["notifications.sound_file: unknown variant `Q` at line 1 column 275", "notifications.sound_file"],
    // A path below a field of the form belongs to that field.
    ["executor_profile.executor: unknown variant `NOBODY` at line 1 column 60", "executor_profile"],
    ["github.pat: invalid type: integer `1`, expected a string at line 1 column 9", "github.pat"],
    // A sub-record named whole goes to its first field on the form.
    ["notifications: invalid type: null, expected struct NotificationConfig at line 1 column 9", "notifications.sound_enabled"],
    // No field named, or not a rejection of the body: shown above the form.
    ["missing field `editor` at line 1 column 877", null],
    ["anonymous_id: invalid type: integer `1`, expected a string", null],
  ])("%s", (rest, field) => {
    expect(fieldOfRejection(prefix + rest)).toBe(field);
  });
  it("ignores texts that are not the body's rejection", () => {
    expect(fieldOfRejection("Failed to parse the request body as JSON: theme: x")).toBeNull();
    expect(fieldOfRejection("theme: unknown variant")).toBeNull();
  });
});

const doc = JSON.stringify(
  {
    executors: {
      CLAUDE_CODE: {
        DEFAULT: { display_name: "Default", CLAUDE_CODE: { model: "claude-opus-4-5" } },
        SONNET_4_5: { display_name: "Sonnet 4.5", CLAUDE_CODE: { model: "claude-sonnet-4-5" } },
        MINE: { display_name: "Mine", CLAUDE_CODE: { model: "x" } },
      },
      AMP: { DEFAULT: { AMP: {} } },
    },
  },
  null,
  2,
);

describe("variants of the profiles document", () => {
  it("lists variants with the built-in ones marked, DEFAULT first", () => {
    expect(listVariants(parseProfiles(doc)).map((r) => [r.agent, r.variant, r.builtIn])).toEqual([
      ["AMP", "DEFAULT", true],
      ["CLAUDE_CODE", "DEFAULT", true],
      ["CLAUDE_CODE", "MINE", false],
      ["CLAUDE_CODE", "SONNET_4_5", true],
    ]);
  });

  it("adds a variant under its canonical name with empty settings", () => {
    const next = parseProfiles(addVariant(doc, "CLAUDE_CODE", "fast Model2"));
    expect(next.executors.CLAUDE_CODE!.FAST_MODEL_2).toEqual({ display_name: "fast Model2", CLAUDE_CODE: {} });
    expect(Object.keys(next.executors.CLAUDE_CODE!)).toHaveLength(4);
  });

  it("brings in an agent without a profile (OpenCode) with the DEFAULT variant it must keep", () => {
    const named = parseProfiles(addVariant(doc, "OPENCODE", "Fast"));
    expect(named.executors.OPENCODE).toEqual({ DEFAULT: { display_name: "Default", OPENCODE: {} }, FAST: { display_name: "Fast", OPENCODE: {} } });
    const plain = parseProfiles(addVariant(doc, "OPENCODE", "default"));
    expect(plain.executors.OPENCODE).toEqual({ DEFAULT: { display_name: "Default", OPENCODE: {} } });
    expect(plain.executors.CLAUDE_CODE).toEqual(parseProfiles(doc).executors.CLAUDE_CODE);
  });

  it("copies a variant's settings, never its deletion mark", () => {
    const marked = deleteVariant(doc, "CLAUDE_CODE", "SONNET_4_5");
    const next = parseProfiles(copyVariant(marked, "CLAUDE_CODE", "SONNET_4_5", "Sonnet copy"));
    expect(next.executors.CLAUDE_CODE!.SONNET_COPY).toEqual({ display_name: "Sonnet copy", CLAUDE_CODE: { model: "claude-sonnet-4-5" } });
    // The copy is its own object.
    expect(next.executors.CLAUDE_CODE!.SONNET_4_5!.is_deleted).toBe(true);
  });

  it("removes a variant of the user's but only marks a built-in one deleted", () => {
    const removed = parseProfiles(deleteVariant(doc, "CLAUDE_CODE", "MINE"));
    expect(removed.executors.CLAUDE_CODE).not.toHaveProperty("MINE");
    // Left out of the document, a built-in variant would come back from the built-in profiles.
    const marked = parseProfiles(deleteVariant(doc, "CLAUDE_CODE", "SONNET_4_5"));
    expect(marked.executors.CLAUDE_CODE!.SONNET_4_5).toMatchObject({ is_deleted: true, CLAUDE_CODE: { model: "claude-sonnet-4-5" } });
  });

  it.each([
    ["DEFAULT cannot go", () => deleteVariant(doc, "CLAUDE_CODE", "DEFAULT"), "default"],
    ["a name taken after canonicalising", () => addVariant(doc, "CLAUDE_CODE", "sonnet 4 5"), "exists"],
    ["a name of separators only", () => addVariant(doc, "CLAUDE_CODE", " - _"), "emptyName"],
    ["an agent not in the text, for a copy", () => copyVariant(doc, "GEMINI", "DEFAULT", "x"), "noAgent"],
    ["a variant not in the text", () => copyVariant(doc, "AMP", "NOPE", "x"), "noVariant"],
    ["text that is not JSON", () => addVariant("{", "AMP", "x"), "parse"],
    ["JSON without executors", () => addVariant("[]", "AMP", "x"), "shape"],
  ])("refuses %s", (_name, run, code) => {
    expect(run).toThrowError(ProfilesEditError);
    try {
      run();
    } catch (e) {
      expect((e as ProfilesEditError).code).toBe(code);
    }
  });

  it.each([
    ["Sonnet 4.5", "SONNET_4.5"],
    ["5.1-High", "5.1_HIGH"],
    ["myVariant2", "MY_VARIANT_2"],
    ["GPT5", "GPT_5"],
    ["HTTPServer", "HTTP_SERVER"],
    ["__plan", "PLAN"],
    ["Default", "DEFAULT"],
    ["-", ""],
  ])("canonical name of %j is %j", (name, canonical) => {
    expect(canonicalVariantName(name)).toBe(canonical);
  });
});

describe("sign-in outcomes", () => {
  it.each([
    [{ logged_in: true }, "signedIn"],
    [{ logged_in: false, error: "Claude Code authentication required" }, "signedOut"],
    [{ logged_in: false, error: "Codex sign-in could not be determined: no answer" }, "unknown"],
    [{ logged_in: false, error: "Failed to spawn: No such file or directory" }, "error"],
    [{ logged_in: false, error: "CLI not supported yet" }, "unsupported"],
  ])("%j is %s", (answer, outcome) => {
    expect(loginOutcome(answer)).toBe(outcome);
  });
});

describe("agent setup rows", () => {
  it.each([
    ["CLAUDE_CODE", undefined, { status: "loading", canInstall: false, canCheckLogin: false }],
    ["CLAUDE_CODE", { installed: false }, { status: "missing", canInstall: true, canCheckLogin: false }],
    ["CODEX", { installed: true }, { status: "installed", canInstall: true, canCheckLogin: true }],
    // No installer on the server: an empty answer, and nothing is offered that would fail.
    ["CURSOR", {}, { status: "none", canInstall: false, canCheckLogin: false }],
    ["KIV_CLI", undefined, { status: "builtIn", canInstall: false, canCheckLogin: false }],
  ] as const)("%s answered %j", (agent, answer, state) => {
    expect(setupState(agent, answer)).toEqual(state);
  });
});

describe("sign-in instructions", () => {
  it.each<[string, string, string[]]>([
    ["two numbered lines", "1. Open your terminal app and run: claude\n2. Follow the Anthropic instructions in the terminal to log in", ["Open your terminal app and run: claude", "Follow the Anthropic instructions in the terminal to log in"]],
    ["a text without numbers is one step", "This CLI is not supported yet.", ["This CLI is not supported yet."]],
    ["blank lines and a closing line feed are no step", "1. a\n\n2. b\n", ["a", "b"]],
    ["a number inside a line stays", "1. Run version 2. of it", ["Run version 2. of it"]],
  ])("%s", (_name, text, steps) => expect(instructionSteps(text)).toEqual(steps));
});

describe("device sign-in polling", () => {
  it.each<[number, PollStatus, number]>([
    [5, "AUTHORIZATION_PENDING", 5_000],
    [5, "SLOW_DOWN", 10_000],
    // A pending answer after a slow-down waits the interval again: the five seconds are for one wait.
    [10, "AUTHORIZATION_PENDING", 10_000],
    [0, "AUTHORIZATION_PENDING", 1_000],
    [0, "SLOW_DOWN", 6_000],
  ])("interval %i s, answer %s: %i ms", (interval, status, ms) => expect(nextPollDelay(interval, status)).toBe(ms));
});
