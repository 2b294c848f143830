import { test, expect, type Page } from "@playwright/test";
import AxeBuilder from "@axe-core/playwright";
import { expectAccessible, needBrowserAndServer } from "./common";
import { TestServer } from "./server";
import { call, EDITING_AGENT, registerProject, runsEnded, startTask } from "./fixtures/work";

// Every view of the application, its dialogs included, in the light and the
// dark theme: axe finds nothing serious or critical.

needBrowserAndServer();

async function setConfig(server: TestServer, change: Record<string, unknown>) {
  const info = await call<{ config: Record<string, unknown> }>(server, "GET", "/api/info");
  await call(server, "PUT", "/api/config", { ...info.config, ...change });
}

const settled = async (page: Page) => {
  await expect(page.getByText(/^Loading…$/)).toHaveCount(0);
};

test("axe finds nothing serious or critical on any view, light or dark", async ({ browser }) => {
  test.setTimeout(300_000);
  const server = new TestServer({ fakeClaude: EDITING_AGENT });
  await server.prepare();
  await server.start();
  try {
    let made: { projectId: string; taskId: string; title: string } | null = null;
    for (const theme of ["LIGHT", "DARK"] as const) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: "en-US" });
      const page = await context.newPage();
      const check = async (view: string) => {
        await settled(page);
        await expect(page.locator("html")).toHaveAttribute("data-theme", theme.toLowerCase());
        await expectAccessible(page, `${view} (${theme.toLowerCase()})`);
      };

      // The first run, one step after another.
      await setConfig(server, { theme, disclaimer_acknowledged: false, onboarding_acknowledged: false, telemetry_acknowledged: false });
      await page.goto(server.url);
      await expect(page.getByRole("dialog", { name: "Before you start" })).toBeVisible();
      await check("first run: disclaimer");
      await page.getByRole("button", { name: "I understand" }).click();
      await expect(page.getByRole("dialog", { name: "Choose your tools" })).toBeVisible();
      await check("first run: onboarding");
      await page.getByRole("button", { name: "Continue" }).click();
      await expect(page.getByRole("dialog", { name: "Usage data" })).toBeVisible();
      await check("first run: usage data");
      await page.getByRole("button", { name: "Continue" }).click();
      await expect(page.getByRole("dialog")).toHaveCount(0);
      await setConfig(server, { executor_profile: { executor: "CLAUDE_CODE" } });

      // Projects and the project form.
      await page.goto(server.url);
      if (!made) await check("projects, none yet");
      await page.getByRole("button", { name: "Add project" }).click();
      await expect(page.getByRole("dialog")).toBeVisible();
      await check("project form");
      await page.keyboard.press("Escape");

      if (!made) {
        const project = await registerProject(server);
        const title = "Sweep every view";
        const { taskId, chatId } = await startTask(server, project.id, title);
        await runsEnded(server, chatId);
        made = { projectId: project.id, taskId, title };
      }
      const { projectId, taskId, title } = made;

      await page.goto(server.url);
      await expect(page.getByRole("heading", { level: 1, name: "Projects" })).toBeVisible();
      await check("projects");

      // The board and the new-task dialog.
      await page.goto(`${server.url}/projects/${projectId}`);
      await expect(page.getByRole("link", { name: title })).toBeVisible();
      await check("board");
      // The card's menu opens out of its column, yet inside the page's landmarks.
      await page.getByTestId("card-menu").first().click();
      await expect(page.locator(".card-menu")).toBeVisible();
      await check("card menu");
      const regions = await new AxeBuilder({ page }).withRules(["region"]).analyze();
      expect(regions.violations.map((v) => `card menu (${theme.toLowerCase()}): ${v.id} ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`)).toEqual([]);
      await page.keyboard.press("Escape");
      await page.getByRole("button", { name: "New task" }).first().click();
      await expect(page.getByRole("dialog", { name: "New task" })).toBeVisible();
      await check("new task dialog");
      await page.keyboard.press("Escape");

      // The task page, each of its tabs, and its dialogs.
      await page.goto(`${server.url}/tasks/${taskId}`);
      await expect(page.getByTestId("task-title")).toHaveText(title);
      await check("task: conversation");
      for (const tab of ["Changes", "Processes", "Terminal"]) {
        await page.getByRole("tab", { name: tab }).click();
        await check(`task: ${tab}`);
      }
      await page.getByRole("tab", { name: "Changes" }).click();
      await page.getByTestId("merge").click();
      await expect(page.getByRole("dialog", { name: "Squash merge" })).toBeVisible();
      await check("merge dialog");
      await page.keyboard.press("Escape");
      await page.getByRole("button", { name: "New sub-chat" }).click();
      await check("sub-chat dialog");
      await page.keyboard.press("Escape");
      await page.getByTestId("files").getByRole("treeitem", { name: "README.md", exact: true }).click();
      await expect(page.getByRole("dialog", { name: "README.md" })).toBeVisible();
      await check("file viewer");
      await page.keyboard.press("Escape");

      await page.goto(`${server.url}/tasks/00000000-0000-4000-8000-000000000000`);
      await expect(page.getByRole("heading", { name: "Task not found" })).toBeVisible();
      await check("unknown task");

      for (const section of ["", "/profiles", "/mcp", "/workflows", "/github", "/agents", "/feedback"]) {
        await page.goto(`${server.url}/settings${section}`);
        await expect(page.locator("main h2").first()).toBeVisible();
        await check(`settings${section || " general"}`);
      }
      await context.close();
    }
  } finally {
    await server.dispose();
  }
});
