import { test, expect, type Page } from "@playwright/test";
import { needBrowserAndServer, openWindow } from "./common";
import { TestServer } from "./server";
import { agentServer, registerProject as registerDemo, startTask as startAsking } from "./fixtures/taskAgent";
import { acknowledgeFirstRun, call, registerProject, runsEnded } from "./fixtures/work";

// Where the keyboard focus goes when what had it goes away with the user's action:
// to the user's next step, never to the page's body.

needBrowserAndServer();

const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "body";
    return `${el.tagName.toLowerCase()}${el.getAttribute("data-testid") ? `[${el.getAttribute("data-testid")}]` : ""} ${el.textContent?.trim().slice(0, 40) ?? ""}`;
  });

async function newTask(server: TestServer, projectId: string, title: string): Promise<string> {
  const workflows = await call<{ id: string }[]>(server, "GET", `/api/workflows?project_id=${projectId}`);
  const task = await call<{ id: string }>(server, "POST", "/api/tasks", {
    task: {
      project_id: projectId,
      title,
      description: null,
      parent_chat_id: null,
      image_ids: null,
      workflow_id: workflows[0]!.id,
      auto_start_next_step: false,
      default_executor_profile_id: { executor: "CLAUDE_CODE" },
    },
    base_branch: "main",
  });
  return task.id;
}

test("each first-run dialog opens with the focus on its first control", async ({ browser }) => {
  const server = new TestServer();
  await server.prepare();
  await server.start();
  try {
    const page = await openWindow(browser, server.url);
    await expect(page.getByRole("dialog", { name: "Before you start" }).getByRole("button", { name: "I understand" })).toBeFocused();
    await page.keyboard.press("Enter");
    const tools = page.getByRole("dialog", { name: "Choose your tools" });
    await expect(tools.getByRole("combobox").first()).toBeFocused();
    await tools.getByRole("button", { name: "Continue" }).click();
    await expect(page.getByRole("dialog", { name: "Usage data" }).getByRole("button", { name: "Continue" })).toBeFocused();
  } finally {
    await server.dispose();
  }
});

test("a created task opens its page, and on the board a card keeps the focus when Start moves it to another column", async ({ browser }) => {
  const { server } = agentServer("none");
  await server.prepare();
  await server.start();
  try {
    await acknowledgeFirstRun(server);
    const project = await registerProject(server);
    const page = await openWindow(browser, `${server.url}/projects/${project.id}`);
    for (const [button, title] of [
      ["Create task", "Made, not started"],
      ["Create and start", "Made and started"],
    ] as const) {
      await page.getByRole("button", { name: "New task" }).first().click();
      const dialog = page.getByRole("dialog", { name: "New task" });
      await dialog.getByLabel("Title").fill(title);
      await dialog.getByRole("button", { name: button, exact: true }).click();
      await expect(dialog).toHaveCount(0);
      await expect(page.getByTestId("task-title")).toHaveText(title);
      await expect(page).toHaveURL(button === "Create task" ? /\/tasks\/[^/?]+$/ : /\/tasks\/[^/?]+\?chat=/);
      await page.goBack();
    }
    const made = page.getByTestId("task-card").filter({ hasText: "Made and started" });
    await expect(made).not.toHaveAttribute("data-status", "todo");

    const card = page.getByTestId("task-card").filter({ hasText: "Made, not started" });
    await expect(card).toHaveAttribute("data-status", "todo");
    await card.getByTestId("card-menu").click();
    await page.getByRole("group", { name: /Made, not started/ }).getByRole("button", { name: "Start", exact: true }).click();
    await page.getByRole("dialog", { name: "Start “Made, not started”" }).getByRole("button", { name: "Start", exact: true }).click();
    await expect(page.getByTestId("task-card").filter({ hasText: "Made, not started" })).not.toHaveAttribute("data-status", "todo", { timeout: 30_000 });
    await expect(page.getByRole("link", { name: "Made, not started", exact: true }), `after Start: ${await focused(page)}`).toBeFocused();
  } finally {
    await server.dispose();
  }
});

test("on a task, Start of a step hands the focus to the composer, and so does Approve once its card goes", async ({ browser }) => {
  const { server } = agentServer("approve");
  await server.prepare();
  await server.start();
  try {
    const projectId = await registerDemo(server);
    const taskId = await newTask(server, projectId, "Start me here");
    const page = await openWindow(browser, `${server.url}/tasks/${taskId}`);
    await page.getByTestId("plan").getByRole("button", { name: "Start", exact: true }).first().click();
    await expect(page.getByTestId("composer-input"), `after Start: ${await focused(page)}`).toBeFocused({ timeout: 30_000 });

    const approve = page.getByTestId("approval").getByRole("button", { name: "Approve" });
    await expect(approve).toBeVisible({ timeout: 30_000 });
    await approve.click();
    await expect(page.getByTestId("approval")).toHaveCount(0);
    await expect(page.getByTestId("composer-input"), `after Approve: ${await focused(page)}`).toBeFocused();
  } finally {
    await server.dispose();
  }
});

test("a pending approval chosen in the header's list opens with the focus on Approve", async ({ browser }) => {
  const { server } = agentServer("approve");
  await server.prepare();
  await server.start();
  try {
    const projectId = await registerDemo(server);
    const { chatId } = await startAsking(server, projectId, "Ask me first");
    const page = await openWindow(browser, `${server.url}/projects/${projectId}`);
    await page.getByTestId("pending-approvals").click({ timeout: 30_000 });
    await page.getByRole("list", { name: "Tool uses waiting for approval" }).getByRole("link").click();
    const approve = page.getByTestId("approval").getByRole("button", { name: "Approve" });
    await expect(approve, `arrived: ${await focused(page)}`).toBeFocused();
    await page.keyboard.press("Enter");
    await runsEnded(server, chatId);
  } finally {
    await server.dispose();
  }
});
