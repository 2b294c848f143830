import { test, expect, type Page } from "@playwright/test";
import { expectAccessible, needBrowserAndServer, openWindow } from "./common";
import { agentServer, registerProject } from "./fixtures/taskAgent";
import { createTask, setTheme, themed, THEMES } from "./fixtures/themes";
import { call, runsEnded } from "./fixtures/work";

needBrowserAndServer();

/** Makes a task in the new-task dialog: creating opens it, and it has no chat yet. */
async function createInDialog(page: Page, title: string) {
  await page.getByRole("button", { name: "New task" }).click();
  const dialog = page.getByRole("dialog", { name: "New task" });
  await dialog.getByLabel("Title").fill(title);
  await dialog.getByRole("button", { name: "Create task", exact: true }).click();
  await expect(page.getByTestId("task-title")).toHaveText(title);
  await expect(page.getByText("No chats yet")).toBeVisible();
  await expect(page.getByTestId("plan-step").first()).toContainText("To do");
}

test("a task page seen before its start shows the conversation, the plan step and the chat once started from its card", async ({ browser }) => {
  const { server, gate } = agentServer("edit");
  await server.prepare();
  await server.start();
  try {
    const projectId = await registerProject(server);
    const page = await openWindow(browser, `${server.url}/projects/${projectId}`);
    await createInDialog(page, "Greet later");
    await expect(page.getByText("This task has no chat yet", { exact: false })).toBeVisible();

    await page.getByTestId("back-to-board").click();
    const card = page.getByTestId("task-card").filter({ hasText: "Greet later" });
    await card.getByTestId("card-menu").click();
    await page.getByRole("group", { name: /Greet later/ }).getByRole("button", { name: "Start", exact: true }).click();
    await page.getByRole("dialog", { name: "Start “Greet later”" }).getByRole("button", { name: "Start", exact: true }).click();
    await expect(card).toHaveAttribute("data-status", "inprogress");

    // Opened again, without a reload, the page shows what the start made.
    await page.getByRole("link", { name: "Greet later" }).click();
    await expect(page.getByTestId("task-status")).toHaveText("In progress");
    const conversation = page.getByTestId("conversation");
    await expect(conversation.getByTestId("assistant-message").first()).toContainText("I will update the greeting in README.md.");
    await expect(page.getByTestId("chat-item")).toHaveCount(1);
    // The chat is listed by the title its start gave it: the step it runs.
    const taskId = new URL(page.url()).pathname.split("/").pop()!;
    const plan = await call<{ steps: { name: string }[] }>(server, "GET", `/api/tasks/${taskId}/plan`);
    await expect(page.getByTestId("chat-title")).toHaveText(plan.steps[0]!.name);
    await expect(page.getByText("No chats yet")).toHaveCount(0);
    await expect(page.getByTestId("plan-step").first()).not.toContainText("To do");

    // And it goes on following: the run ends, the step and the status move.
    gate("more");
    await expect(conversation.getByTestId("assistant-message").last()).toContainText("All done");
    await expect(page.getByTestId("task-status")).toHaveText("In review");

    // The chat list and the quick search's latest tasks, in both themes.
    for (const theme of THEMES) {
      await setTheme(server, theme);
      await page.goto(`${server.url}/tasks/${taskId}`);
      await themed(page, theme);
      await expect(page.getByTestId("chat-title")).toHaveText(plan.steps[0]!.name);
      await expectAccessible(page, `task page chats (${theme.toLowerCase()})`);
      await page.goto(`${server.url}/projects/${projectId}`);
      await themed(page, theme);
      await page.getByRole("searchbox", { name: "Search tasks" }).focus();
      await expect(page.getByTestId("spotlight").getByRole("link", { name: "Greet later — demo" })).toBeVisible();
      await expectAccessible(page, `quick search, latest tasks (${theme.toLowerCase()})`);
    }
  } finally {
    await server.dispose();
  }
});

// The page read the task's chats and plan when the task was new; a run started from
// the card that has ended by the time the task is opened again leaves no live run to
// tell of it, so what the page read before must not stand in for what the task has now.
test("a task page opened again after a run that started from its card and ended shows that run, without a reload", async ({ browser }) => {
  const { server } = agentServer("none");
  await server.prepare();
  await server.start();
  try {
    const projectId = await registerProject(server);
    const page = await openWindow(browser, `${server.url}/projects/${projectId}`);
    await createInDialog(page, "Greet quickly");
    const taskId = new URL(page.url()).pathname.split("/").pop()!;

    // The browser's own way back, then the card's Start with its agent and variant.
    await page.goBack();
    const card = page.getByTestId("task-card").filter({ hasText: "Greet quickly" });
    await card.getByTestId("card-menu").click();
    await page.getByRole("group", { name: /Greet quickly/ }).getByRole("button", { name: "Start", exact: true }).click();
    const start = page.getByRole("dialog", { name: "Start “Greet quickly”" });
    await start.getByRole("combobox", { name: /^Agent/ }).selectOption({ label: "Claude Code" });
    await start.getByRole("combobox", { name: /^Variant/ }).selectOption({ label: "Default" });
    await start.getByRole("button", { name: "Start", exact: true }).click();
    await expect(start).toHaveCount(0);
    const [made] = await call<{ id: string }[]>(server, "GET", `/api/chats?task_id=${taskId}`);
    await runsEnded(server, made!.id);

    await card.getByRole("link", { name: "Greet quickly" }).click();
    await expect(page.getByTestId("task-title")).toHaveText("Greet quickly");
    await expect(page.getByTestId("conversation").getByTestId("assistant-message").first()).toContainText("Nothing to do.");
    await expect(page.getByTestId("chat-item")).toHaveCount(1);
    await expect(page.getByText("No chats yet")).toHaveCount(0);
    await expect(page.getByText("This task has no chat yet", { exact: false })).toHaveCount(0);
    await expect(page.getByTestId("plan-step").first()).not.toContainText("To do");
  } finally {
    await server.dispose();
  }
});

test("a task page left open follows a start made from the board in another window", async ({ browser }) => {
  const { server } = agentServer("edit");
  await server.prepare();
  await server.start();
  try {
    const projectId = await registerProject(server);
    const taskId = await createTask(server, projectId, "Greet elsewhere");
    const taskPage = await openWindow(browser, `${server.url}/tasks/${taskId}`);
    await expect(taskPage.getByText("No chats yet")).toBeVisible();
    await expect(taskPage.getByTestId("plan-step").first()).toContainText("To do");

    const board = await openWindow(browser, `${server.url}/projects/${projectId}`);
    const card = board.getByTestId("task-card").filter({ hasText: "Greet elsewhere" });
    await card.getByTestId("card-menu").click();
    await board.getByRole("group", { name: /Greet elsewhere/ }).getByRole("button", { name: "Start", exact: true }).click();
    await board.getByRole("dialog", { name: "Start “Greet elsewhere”" }).getByRole("button", { name: "Start", exact: true }).click();

    await expect(taskPage.getByTestId("task-status")).toHaveText("In progress");
    await expect(taskPage.getByTestId("conversation").getByTestId("assistant-message").first()).toContainText("I will update the greeting in README.md.");
    await expect(taskPage.getByTestId("chat-item")).toHaveCount(1);
    await expect(taskPage.getByTestId("plan-step").first()).not.toContainText("To do");
  } finally {
    await server.dispose();
  }
});
