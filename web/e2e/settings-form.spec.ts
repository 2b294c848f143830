import { test, expect, type Page } from "@playwright/test";
import { chmodSync, mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { expectAccessible, needBrowserAndServer, shoot } from "./common";
import { TestServer } from "./server";
import { call } from "./fixtures/work";

needBrowserAndServer();

async function configure(server: TestServer, change: Record<string, unknown> = {}) {
  const info = await call<{ config: Record<string, unknown> }>(server, "GET", "/api/info");
  await call(server, "PUT", "/api/config", {
    ...info.config,
    disclaimer_acknowledged: true,
    onboarding_acknowledged: true,
    telemetry_acknowledged: true,
    ...change,
  });
}

type Settings = Record<string, unknown>;

async function storedSettings(server: TestServer, agent: string, variant = "DEFAULT"): Promise<{ text: string; settings: Settings }> {
  const { content } = await call<{ content: string }>(server, "GET", "/api/profiles");
  return { text: content, settings: JSON.parse(content).executors[agent][variant][agent] };
}

const editorContent = (page: Page) => page.getByTestId("json-editor").locator(".cm-content");

/** The editor's whole text: lines out of sight are not in the page, so it is asked of the editor itself. */
const editorText = (page: Page) =>
  editorContent(page).evaluate((content) => {
    const view = (content as unknown as { cmTile?: { root?: { view?: { state: { doc: { toString(): string } } } } } }).cmTile?.root?.view;
    if (!view) throw new Error("no editor view on .cm-content");
    return view.state.doc.toString();
  });

async function replaceEditorText(page: Page, text: string) {
  await editorContent(page).click();
  await page.keyboard.press("Control+A");
  await page.keyboard.insertText(text);
}

async function pick(page: Page, variant: string) {
  await page.getByLabel("Variant to edit").selectOption({ label: variant });
  await expect(page.getByTestId("agent-form").locator("legend")).toHaveText(variant);
}

const form = (page: Page) => page.getByTestId("agent-form");

/**
 * A stand-in for the maker's agent (its program is palvirex), found on the server's PATH: its model list
 * is what a signed-in user is offered. Returns the PATH that holds it.
 */
function standInAgent(server: TestServer): string {
  const bin = path.join(server.root, "bin");
  mkdirSync(bin, { recursive: true });
  const models = { models: [{ id: "kiv-fast", name: "Fast", provider: "p", multiplier: 1 }, { id: "kiv-deep", name: "Deep", provider: "p", multiplier: 2 }] };
  writeFileSync(path.join(bin, "palvirex"), `#!/bin/sh\n[ "$1" = list-models ] && echo '${JSON.stringify(models)}'\n`);
  chmodSync(path.join(bin, "palvirex"), 0o755);
  return `${bin}:${process.env.PATH}`;
}

test("the settings form and the profile text are one document; saved through the profiles route, it shows again after a reload", async ({ page }) => {
  const server = new TestServer();
  await server.prepare();
  await server.start();
  try {
    await configure(server);
    const before = await storedSettings(server, "CLAUDE_CODE");
    // The test server runs Claude Code through a stand-in: an override the form does not show.
    const override = before.settings.base_command_override;
    expect(override).toEqual(expect.any(String));

    await page.goto(`${server.url}/settings/profiles`);
    await pick(page, "Codex · DEFAULT");
    const sandbox = form(page).getByLabel("Sandbox");
    await expect(sandbox).toHaveValue("danger-full-access");
    await expect(sandbox.locator("option")).toHaveText(["Always ask", "Workspace write", "Danger full access"]);
    await expect(form(page).getByText("Sandbox policy modes for Codex")).toBeVisible();
    await expect(form(page).getByLabel("Model reasoning effort").locator("option")).toHaveText(["Not set", "low", "medium", "high", "xhigh"]);
    await sandbox.selectOption({ label: "Always ask" });
    // The form wrote the record into the text, in the order the server writes it.
    expect(await editorText(page)).toContain(
      `"CODEX": {\n          "append_prompt": null,\n          "sandbox": "read-only",\n          "model": "gpt-5.1"\n        }`,
    );

    await pick(page, "Claude Code · DEFAULT");
    const skip = form(page).getByLabel("Dangerously Skip Permissions");
    // The test server's own DEFAULT holds its override alone: none, not false.
    await expect(skip).toHaveValue("");
    await expect(skip.locator("option")).toHaveText(["Not set", "Yes", "No"]);
    await expect(form(page).getByText("This allows Claude Code to execute any command without confirmation")).toBeVisible();
    await skip.selectOption({ label: "No" });

    // And a change of the text shows in the form.
    const edited = JSON.parse(await editorText(page));
    expect(edited.executors.CLAUDE_CODE.DEFAULT.CLAUDE_CODE).toEqual({ append_prompt: null, dangerously_skip_permissions: false, base_command_override: override });
    edited.executors.CLAUDE_CODE.DEFAULT.CLAUDE_CODE.model = "model-from-text";
    await replaceEditorText(page, JSON.stringify(edited, null, 2));
    await expect(form(page).getByLabel("Model", { exact: true })).toHaveValue("model-from-text");
    await shoot(page, "agent-form-edited");

    await page.getByRole("button", { name: "Save" }).click();
    await expect(page.getByRole("status").filter({ hasText: "Executor profiles updated successfully" })).toBeVisible();

    const codex = await storedSettings(server, "CODEX");
    expect(codex.text).toContain(`"sandbox": "read-only"`);
    expect(Object.entries(codex.settings)).toEqual([["append_prompt", null], ["sandbox", "read-only"], ["model", "gpt-5.1"]]);
    const claude = await storedSettings(server, "CLAUDE_CODE");
    expect(Object.entries(claude.settings)).toEqual([
      ["append_prompt", null],
      ["model", "model-from-text"],
      ["dangerously_skip_permissions", false],
      ["base_command_override", override],
    ]);
    // The built-in variant beside it is untouched.
    expect((await storedSettings(server, "CLAUDE_CODE", "SONNET_4_5")).settings.dangerously_skip_permissions).toBe(true);

    await page.reload();
    await pick(page, "Codex · DEFAULT");
    await expect(form(page).getByLabel("Sandbox")).toHaveValue("read-only");
    await pick(page, "Claude Code · DEFAULT");
    await expect(form(page).getByLabel("Dangerously Skip Permissions")).toHaveValue("false");
    await expect(form(page).getByLabel("Model", { exact: true })).toHaveValue("model-from-text");

    // Cleared: the key goes; the override the form does not show stays.
    await form(page).getByLabel("Dangerously Skip Permissions").selectOption({ label: "Not set" });
    await form(page).getByLabel("Model", { exact: true }).fill("");
    await page.getByRole("button", { name: "Save" }).click();
    await expect(page.getByRole("status").filter({ hasText: "Executor profiles updated successfully" })).toBeVisible();
    expect(Object.entries((await storedSettings(server, "CLAUDE_CODE")).settings)).toEqual([
      ["append_prompt", null],
      ["base_command_override", override],
    ]);
  } finally {
    await server.dispose();
  }
});

test("the maker's agent offers the models it lists for a signed-in user, and only auto when signed out", async ({ page }) => {
  const server = new TestServer();
  await server.prepare();
  const PATH = standInAgent(server);
  server.extraEnv = { PATH };
  await server.start();
  try {
    await configure(server);
    await page.goto(`${server.url}/settings/profiles`);
    await pick(page, "kivcli · DEFAULT");
    await expect(form(page).getByText("Append additional instructions to user prompts")).toBeVisible();
    const model = form(page).getByLabel("Model", { exact: true });
    // Signed out (no token: the agent's list is refused); the stored model still shows as what it is.
    await expect(model.locator("option")).toHaveText(["auto", "auto-plus"]);
    await expect(model).toHaveValue("auto-plus");

    await server.stop();
    server.extraEnv = { PATH, PALVIREX_ACCESS_TOKEN: "stand-in-token" };
    await server.start();
    await page.reload();
    await pick(page, "kivcli · DEFAULT");
    await expect(model.locator("option")).toHaveText(["kiv-fast", "kiv-deep", "auto-plus"]);
    await model.selectOption("kiv-deep");
    await page.getByRole("button", { name: "Save" }).click();
    await expect(page.getByRole("status").filter({ hasText: "Executor profiles updated successfully" })).toBeVisible();
    expect((await storedSettings(server, "KIV_CLI")).settings).toEqual({ append_prompt: null, model: "kiv-deep" });
  } finally {
    await server.dispose();
  }
});

test("axe finds nothing serious or critical on the settings form, light or dark", async ({ browser }) => {
  test.setTimeout(300_000);
  const server = new TestServer();
  await server.prepare();
  await server.start();
  try {
    for (const theme of ["LIGHT", "DARK"] as const) {
      await configure(server, { theme });
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: "en-US" });
      const page = await context.newPage();
      await page.goto(`${server.url}/settings/profiles`);
      await expect(page.locator("html")).toHaveAttribute("data-theme", theme.toLowerCase());
      // OpenCode has no built-in variant; its fields have no title but their key.
      await page.getByRole("button", { name: "Add variant" }).click();
      const adding = page.getByRole("dialog", { name: "Add variant" });
      await adding.getByLabel("Agent").selectOption({ label: "OpenCode" });
      await adding.getByLabel("Variant name").fill("Default");
      await adding.getByRole("button", { name: "Continue" }).click();
      await pick(page, "OpenCode · DEFAULT");
      await expect(form(page).getByLabel("agent", { exact: true })).toBeVisible();
      // One variant of each kind of control: text, choice, boolean or none, and fields without a title.
      for (const variant of ["OpenCode · DEFAULT", "Codex · DEFAULT", "Claude Code · DEFAULT", "Gemini CLI · DEFAULT", "kivcli · DEFAULT"]) {
        await pick(page, variant);
        await expectAccessible(page, `${variant} (${theme.toLowerCase()})`);
      }
      await shoot(page, `agent-form-${theme.toLowerCase()}`);
      await context.close();
    }
  } finally {
    await server.dispose();
  }
});
