import { test, expect, type Page } from "@playwright/test";
import { needBrowserAndServer } from "./common";
import { TestServer } from "./server";
import { registerProject } from "./fixtures/taskAgent";
import { seedTasks } from "./fixtures/board";

needBrowserAndServer();

let server: TestServer;
let projectId: string;

test.beforeEach(async () => {
  server = new TestServer();
  await server.prepare();
  await server.start();
  projectId = await registerProject(server);
});
test.afterEach(async () => {
  await server.dispose();
});

const focusedText = (page: Page) => page.evaluate(() => (document.activeElement === document.body ? "<body>" : (document.activeElement?.textContent ?? "")));

test("every fast ↓ in a long virtualised column moves the focus exactly one card", async ({ page }) => {
  seedTasks(server, projectId, 80, () => "todo");
  await page.goto(`${server.url}/projects/${projectId}`);
  await expect(page.getByTestId("column-todo").getByTestId("column-count")).toHaveText("80");
  // Newest first: "Task 79" leads the column.
  await page.getByRole("link", { name: "Task 79", exact: true }).focus();
  // Thirty presses sent one after the other without waiting for the page in between.
  await Promise.all(Array.from({ length: 30 }, () => page.keyboard.press("ArrowDown")));
  await expect(page.getByRole("link", { name: "Task 49", exact: true })).toBeFocused();
  await Promise.all(Array.from({ length: 10 }, () => page.keyboard.press("ArrowUp")));
  await expect(page.getByRole("link", { name: "Task 59", exact: true })).toBeFocused();
});

test("Settings: MCP servers name the agents as every other picker does; an unsaved theme or language says so", async ({ page }) => {
  await page.goto(`${server.url}/settings/mcp`);
  const agent = page.getByLabel("Agent");
  await expect(agent).toBeVisible();
  const names = await agent.locator("option").allTextContents();
  expect(names).toContain("Claude Code");
  expect(names).toContain("Amp");
  for (const key of ["CLAUDE_CODE", "AMP", "KIV_CLI"]) expect(names).not.toContain(key);
  // The list's order, Claude Code first, as New task shows it.
  expect(names[0]).toBe("Claude Code");

  // One list of agents wherever a run's agent is chosen: OpenCode, which has no
  // built-in profile, is in each, to be chosen once a variant is added.
  const openCode = "OpenCode (add a variant in Settings first)";
  const offered = async (select: ReturnType<Page["locator"]>) => {
    const option = select.locator("option", { hasText: "OpenCode" });
    await expect(option).toHaveText(openCode);
    await expect(option).toHaveAttribute("disabled", "");
  };
  await offered(agent);
  await page.goto(`${server.url}/settings`);
  await offered(page.locator('select[name="executor_profile"]'));
  await offered(page.locator('select[name="reviewer_profile"]'));
  await page.goto(`${server.url}/projects/${projectId}`);
  await page.getByRole("button", { name: "New task" }).click();
  await offered(page.locator('dialog[open] select[name="agent"]'));
  await page.keyboard.press("Escape");

  await page.goto(`${server.url}/settings`);
  const mark = page.getByTestId("settings-unsaved");
  await expect(mark).toHaveCount(0);
  for (const [field, value] of [["theme", "DARK"], ["language", "ES"]] as const) {
    const select = page.locator(`select[name="${field}"]`);
    const before = await select.inputValue();
    await select.selectOption(value);
    await expect(mark).toHaveText("Unsaved changes");
    await select.selectOption(before);
    await expect(mark).toHaveCount(0);
  }
  await page.locator('select[name="theme"]').selectOption("DARK");
  await page.getByRole("button", { name: "Save" }).click();
  await expect(page.getByRole("status").filter({ hasText: /^Saved$/ })).toBeVisible();
  await expect(mark).toHaveCount(0);
});

test("Esc closes a dialog and gives the focus back to the page, never to <body>", async ({ page }) => {
  seedTasks(server, projectId, 2, () => "todo");
  await page.goto(`${server.url}/projects/${projectId}`);
  await expect(page.getByTestId("task-card")).toHaveCount(2);
  const dialog = page.locator("dialog[open]");

  // Opened from its button.
  await page.getByRole("button", { name: "New task" }).click();
  await expect(dialog).toBeVisible();
  await page.keyboard.press("Escape");
  await expect(dialog).toHaveCount(0);
  await expect(page.getByRole("button", { name: "New task" })).toBeFocused();

  // Opened from the card's menu, whose item goes away with the menu.
  await page.getByRole("button", { name: "Actions for “Task 1”" }).click();
  await page.getByRole("button", { name: "Delete" }).click();
  await expect(dialog).toBeVisible();
  await page.keyboard.press("Escape");
  await expect(dialog).toHaveCount(0);
  expect(await focusedText(page)).not.toBe("<body>");

  // Opened by its shortcut from a card: back on the card.
  await page.getByRole("link", { name: "Task 0", exact: true }).focus();
  await page.keyboard.press("c");
  await expect(dialog).toBeVisible();
  await page.keyboard.press("Escape");
  await expect(dialog).toHaveCount(0);
  await expect(page.getByRole("link", { name: "Task 0", exact: true })).toBeFocused();

  // The settings' variant dialog and the projects' own.
  await page.goto(`${server.url}/settings/profiles`);
  await page.getByRole("button", { name: "Add variant" }).click();
  await expect(dialog).toBeVisible();
  await page.keyboard.press("Escape");
  await expect(dialog).toHaveCount(0);
  expect(await focusedText(page)).not.toBe("<body>");
  await page.goto(`${server.url}/projects`);
  await page.getByRole("button", { name: "Add project" }).click();
  await expect(dialog).toBeVisible();
  await page.keyboard.press("Escape");
  await expect(dialog).toHaveCount(0);
  expect(await focusedText(page)).not.toBe("<body>");
});

test("after a server restart the page is connected again at its next attempt, its back-off capped", async ({ page }) => {
  // While the server is down, every attempt of the page's event stream is a failed request.
  const failed: number[] = [];
  page.on("requestfailed", (request) => {
    if (new URL(request.url()).pathname === "/api/events") failed.push(Date.now());
  });
  const opening = Date.now();
  await page.goto(`${server.url}/projects/${projectId}`);
  const link = page.getByTestId("link-state");
  await expect(link).toHaveText(/Connected/);
  // What connecting costs on this machine, in this run: the times below are compared with it.
  const connecting = Date.now() - opening;
  await server.stop();
  await expect(link).toHaveText(/Reconnecting/);
  // Down for six failed attempts: a back-off that kept doubling would now wait 6.4 s or more.
  await expect.poll(() => failed.length, { timeout: 60_000 }).toBeGreaterThanOrEqual(6);
  await server.start();
  const back = Date.now();
  await expect(link).toHaveText(/Connected/, { timeout: 60_000 });
  const ms = Date.now() - back;
  const gaps = failed.slice(1).map((t, i) => t - failed[i]!);
  const widest = Math.max(...gaps);
  console.log(`connected again ${ms} ms after the server answered; attempts ${gaps.join(", ")} ms apart; first connection ${connecting} ms`);
  // The cap (0.8 s) holds the waits between attempts: the next one is no longer than
  // the widest so far, where a doubling one is twice it.
  expect(ms).toBeLessThan(1.5 * widest + 2 * connecting);
});
