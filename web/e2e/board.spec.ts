import { test, expect, type Page } from "@playwright/test";
import { expectAccessible, needBrowserAndServer, openWindow, shoot } from "./common";
import { TestServer } from "./server";

needBrowserAndServer();

const card = (page: Page, title: string) => page.getByTestId("task-card").filter({ hasText: title });

test("first run, a project, a task started with a fake agent, live in two windows across a server restart", async ({ browser }) => {
  const server = new TestServer();
  await server.prepare();
  await server.start();
  try {
    const page = await openWindow(browser, server.url);

    // First-run flow, in the order the configuration asks for it.
    await expect(page.getByRole("dialog", { name: "Before you start" })).toBeVisible();
    await expectAccessible(page, "disclaimer");
    await shoot(page, "01-disclaimer");
    await page.getByRole("button", { name: "I understand" }).click();
    const onboarding = page.getByRole("dialog", { name: "Choose your tools" });
    await expect(onboarding).toBeVisible();
    await onboarding.getByLabel("Coding agent").selectOption("CLAUDE_CODE");
    await onboarding.getByRole("button", { name: "Continue" }).click();
    await page.getByRole("dialog", { name: "Usage data" }).getByRole("button", { name: "Continue" }).click();
    await expect(page.getByRole("dialog")).toHaveCount(0);
    await expect(page.getByTestId("link-state")).toHaveText(/Connected/);
    await expectAccessible(page, "projects");

    // Register the local repository, with the keyboard only.
    await page.getByRole("button", { name: "Add project" }).focus();
    await page.keyboard.press("Enter");
    const form = page.getByRole("dialog", { name: "Add project" });
    await expect(form.getByLabel("Repository path")).toBeFocused();
    await page.keyboard.type(server.repo);
    await form.getByLabel("Name").fill("demo");
    await expectAccessible(page, "project form");
    await shoot(page, "02-project-form");
    await form.getByRole("button", { name: "Register project" }).click();
    await expect(page.getByRole("heading", { level: 1, name: "demo" })).toBeVisible();
    const boardUrl = page.url();
    await expectAccessible(page, "board");

    const second = await openWindow(browser, boardUrl, { width: 390, height: 844 });
    await expect(second.getByRole("heading", { level: 1, name: "demo" })).toBeVisible();

    // Create and start a task from a built-in workflow; "c" opens the form.
    await page.locator("body").press("c");
    const create = page.getByRole("dialog", { name: "New task" });
    await create.getByLabel("Title").fill("Add a greeting");
    await expect(create.getByLabel("Workflow")).not.toHaveValue("");
    await expect(create.getByLabel("Base branch")).toHaveValue("main");
    await expectAccessible(page, "new task");
    await shoot(page, "03-new-task");
    await create.getByRole("button", { name: "Create and start" }).click();
    await expect(create).toHaveCount(0);
    // The page opens the chat the task started, and the board is one step back.
    await expect(page).toHaveURL(/\/tasks\/[^/?]+\?chat=/);
    await page.goBack();

    for (const p of [page, second]) {
      await expect(card(p, "Add a greeting")).toHaveAttribute("data-status", "inprogress");
    }
    await shoot(page, "04-in-progress");
    for (const p of [page, second]) {
      await expect(card(p, "Add a greeting")).toHaveAttribute("data-status", "inreview");
      await expect(p.getByTestId("column-inreview").getByTestId("task-card")).toHaveCount(1);
    }
    await shoot(page, "05-in-review");
    await shoot(second, "05-in-review-narrow");
    await expectAccessible(second, "board narrow");

    // Search: "/" focuses the box; the board filters its cards and the quick
    // search lists matching tasks of every project.
    await page.locator("body").press("/");
    await expect(page.getByRole("searchbox", { name: "Search tasks" })).toBeFocused();
    await page.keyboard.type("GREET");
    const spotlight = page.getByTestId("spotlight");
    await expect(spotlight.getByRole("link", { name: "Add a greeting — demo" })).toBeVisible();
    await expect(page.getByTestId("task-card")).toHaveCount(1);
    await shoot(page, "06-search");
    await expectAccessible(page, "board search");
    await page.getByRole("searchbox", { name: "Search tasks" }).fill("no such task");
    await expect(spotlight).toContainText("No task matches");
    await expect(page.getByTestId("task-card")).toHaveCount(0);
    // The text goes as typed: a leading blank is part of it.
    await page.getByRole("searchbox", { name: "Search tasks" }).fill(" Add");
    await expect(spotlight).toContainText("No task matches “ Add”");
    await page.getByRole("searchbox", { name: "Search tasks" }).fill(" greeting");
    await expect(spotlight.getByRole("link", { name: "Add a greeting — demo" })).toBeVisible();
    // An empty box in use lists the most recently updated tasks; leaving it closes the list.
    await page.getByRole("searchbox", { name: "Search tasks" }).fill("");
    await expect(spotlight.getByRole("heading", { name: "Recently updated in all projects" })).toBeVisible();
    await expect(spotlight.getByRole("link", { name: "Add a greeting — demo" })).toBeVisible();
    await expectAccessible(page, "board search, latest tasks");
    await page.getByRole("searchbox", { name: "Search tasks" }).press("Escape");
    await expect(spotlight).toHaveCount(0);
    await expect(page.getByTestId("task-card")).toHaveCount(1);

    // Kill the server; both windows notice, and after the restart show the
    // database's state, including a change made while they were away.
    await server.stop();
    for (const p of [page, second]) await expect(p.getByTestId("link-state")).toHaveText(/Reconnecting/);
    await server.start();
    for (const p of [page, second]) await expect(p.getByTestId("link-state")).toHaveText(/Connected/, { timeout: 30_000 });
    const taskId = await card(page, "Add a greeting").getAttribute("data-task-id");
    const answer = await fetch(`${server.url}/api/tasks/${taskId}`, {
      method: "PUT",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ status: "done" }),
    });
    expect(answer.ok).toBe(true);
    for (const p of [page, second]) {
      await expect(card(p, "Add a greeting")).toHaveAttribute("data-status", "done");
      await expect(p.getByTestId("task-card")).toHaveCount(1);
    }

    // Settings: the theme applies and is kept once saved, like every other setting.
    await page.getByRole("link", { name: "Settings" }).click();
    await page.getByLabel("Theme").selectOption("DARK");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await expect(page.locator("html")).toHaveAttribute("data-theme", "dark");
    await expectAccessible(page, "settings dark");
    await page.reload();
    await expect(page.locator("html")).toHaveAttribute("data-theme", "dark");
    await shoot(page, "06-settings-dark");
  } finally {
    await server.dispose();
  }
});
