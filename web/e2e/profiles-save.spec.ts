import { test, expect, type Page } from "@playwright/test";
import { needBrowserAndServer } from "./common";
import { TestServer } from "./server";
import { call } from "./fixtures/work";

needBrowserAndServer();

type Settings = Record<string, unknown>;

async function stored(server: TestServer, agent: string): Promise<Settings> {
  const { content } = await call<{ content: string }>(server, "GET", "/api/profiles");
  return JSON.parse(content).executors[agent].DEFAULT[agent];
}

const form = (page: Page) => page.getByTestId("agent-form");

async function pick(page: Page, variant: string) {
  await page.getByLabel("Variant to edit").selectOption({ label: variant });
  await expect(form(page).locator("legend")).toHaveText(variant);
}

async function saveAndWait(page: Page) {
  const saved = page.waitForResponse((r) => r.url().endsWith("/api/profiles") && r.request().method() === "PUT");
  await page.getByRole("button", { name: "Save" }).click();
  await saved;
  await expect(page.getByRole("status").filter({ hasText: "Executor profiles updated successfully" })).toBeVisible();
}

async function acknowledge(server: TestServer) {
  const info = await call<{ config: Record<string, unknown> }>(server, "GET", "/api/info");
  await call(server, "PUT", "/api/config", { ...info.config, disclaimer_acknowledged: true, onboarding_acknowledged: true, telemetry_acknowledged: true });
}

const sleepUntil = (at: number) => new Promise((r) => setTimeout(r, Math.max(0, at - Date.now())));

// A save soon after the page read its profiles is followed by one of another field:
// the second starts from what the first saved, so neither undoes the other, and the
// page shows what the server holds after each.
test("a save right after the page loads is kept by the next save of another field, on the server and in the page", async ({ page }) => {
  const server = new TestServer();
  await server.prepare();
  await server.start();
  try {
    await acknowledge(server);
    const rounds = [
      { after: 500, sandbox: { label: "Always ask", value: "read-only" } },
      { after: 1000, sandbox: { label: "Workspace write", value: "workspace-write" } },
      { after: 6000, sandbox: { label: "Always ask", value: "read-only" } },
    ];
    for (const [i, round] of rounds.entries()) {
      const model = `model-round-${i}`;
      const loaded = page.waitForResponse((r) => r.url().endsWith("/api/profiles") && r.request().method() === "GET");
      await page.goto(`${server.url}/settings/profiles`);
      await loaded;
      const start = Date.now();
      await pick(page, "Codex · DEFAULT");
      await sleepUntil(start + round.after);
      await form(page).getByLabel("Sandbox").selectOption({ label: round.sandbox.label });
      await saveAndWait(page);
      expect((await stored(server, "CODEX")).sandbox, `round ${i}: first save`).toBe(round.sandbox.value);
      await expect(form(page).getByLabel("Sandbox"), `round ${i}: the page after the first save`).toHaveValue(round.sandbox.value);

      await pick(page, "Claude Code · DEFAULT");
      await form(page).getByLabel("Model", { exact: true }).fill(model);
      await saveAndWait(page);
      const [codex, claude] = [await stored(server, "CODEX"), await stored(server, "CLAUDE_CODE")];
      expect({ sandbox: codex.sandbox, model: claude.model }, `round ${i}: the server after the second save`).toEqual({ sandbox: round.sandbox.value, model });
      await expect(form(page).getByLabel("Model", { exact: true })).toHaveValue(model);
      await pick(page, "Codex · DEFAULT");
      await expect(form(page).getByLabel("Sandbox"), `round ${i}: the page after the second save`).toHaveValue(round.sandbox.value);
    }
  } finally {
    await server.dispose();
  }
});

test("while the text is not JSON, Save is off and the variants table keeps its rows", async ({ page }) => {
  const server = new TestServer();
  await server.prepare();
  await server.start();
  try {
    await acknowledge(server);
    await page.goto(`${server.url}/settings/profiles`);
    const rows = page.getByTestId("variant-row");
    await expect(rows.first()).toBeVisible();
    const count = await rows.count();
    const editor = page.getByTestId("json-editor").locator(".cm-content");
    await editor.click();
    await page.keyboard.press("Control+End");
    await page.keyboard.insertText(",");
    await expect(page.locator("#profiles-parse")).toBeVisible();
    await expect(page.getByRole("button", { name: "Save" })).toBeDisabled();
    await expect(rows).toHaveCount(count);
    await page.keyboard.press("Backspace");
    await expect(page.locator("#profiles-parse")).toHaveCount(0);
    await expect(page.getByRole("button", { name: "Save" })).toBeEnabled();
  } finally {
    await server.dispose();
  }
});
