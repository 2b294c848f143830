import { test, expect } from "@playwright/test";
import { expectAccessible, needBrowserAndServer, openWindow } from "./common";
import { addVariant, agentServer, registerProject } from "./fixtures/taskAgent";
import { call } from "./fixtures/work";
import { createTask, setTheme, THEMES } from "./fixtures/themes";
import type { TestServer } from "./server";

needBrowserAndServer();


type Listed = { id: string; title: string; default_executor_profile_id: { executor: string; variant?: string | null } | null };
const tasksOf = (server: TestServer, projectId: string) => call<Listed[]>(server, "GET", `/api/tasks?project_id=${projectId}`);

test("the new-task dialog makes one task per chosen agent configuration and opens the started chat", async ({ browser }) => {
  const { server } = agentServer("none");
  await server.prepare();
  addVariant(server);
  await server.start();
  try {
    const projectId = await registerProject(server);
    for (const theme of THEMES) {
      await setTheme(server, theme);
      const title = `Greet in ${theme}`;
      const page = await openWindow(browser, `${server.url}/projects/${projectId}`);
      await expect(page.locator("html")).toHaveAttribute("data-theme", theme.toLowerCase());
      await page.getByRole("button", { name: "New task" }).click();
      const dialog = page.getByRole("dialog", { name: "New task" });
      await dialog.getByLabel("Title").fill(title);
      await dialog.getByRole("button", { name: "Add another agent" }).click();
      await expect(dialog.getByTestId("agent-choice")).toHaveCount(2);
      await dialog.getByLabel("Variant 2").selectOption({ label: "Second" });
      await expect(dialog.getByText("One task is made for each of the 2 agents.")).toBeVisible();
      await expectAccessible(page, `new task with two agents (${theme.toLowerCase()})`);
      await dialog.getByRole("button", { name: "Create and start" }).click();
      await expect(dialog).toHaveCount(0);

      // The page opens the chat the first post started.
      await expect(page).toHaveURL(/\/tasks\/[^/?]+\?chat=[^&]+$/);
      const url = new URL(page.url());
      const chatId = url.searchParams.get("chat")!;
      const taskId = url.pathname.split("/").pop()!;
      await expect(page.getByTestId("task-title")).toHaveText(title);
      await expect(page.locator(`[data-testid="chat-item"][data-chat-id="${chatId}"]`)).toHaveAttribute("aria-pressed", "true");
      const chat = await call<{ task_id: string }>(server, "GET", `/api/chats/${chatId}`);
      expect(chat.task_id).toBe(taskId);

      const made = (await tasksOf(server, projectId)).filter((t) => t.title === title);
      const profiles = made.map((t) => `${t.default_executor_profile_id?.executor}/${t.default_executor_profile_id?.variant ?? ""}`);
      expect(profiles.sort()).toEqual(["CLAUDE_CODE/", "CLAUDE_CODE/SECOND"]);
      await page.context().close();
    }
  } finally {
    await server.dispose();
  }
});

test("a task not yet started starts from its card with the agent configuration the user picks", async ({ browser }) => {
  const { server } = agentServer("none");
  await server.prepare();
  addVariant(server);
  await server.start();
  try {
    const projectId = await registerProject(server);
    for (const theme of THEMES) {
      await setTheme(server, theme);
      const title = `Later in ${theme}`;
      const task = { id: await createTask(server, projectId, title) };
      const page = await openWindow(browser, `${server.url}/projects/${projectId}`);
      await expect(page.locator("html")).toHaveAttribute("data-theme", theme.toLowerCase());
      const card = page.getByTestId("task-card").filter({ hasText: title });
      await card.getByTestId("card-menu").click();
      await page.getByRole("group", { name: new RegExp(title) }).getByRole("button", { name: "Start", exact: true }).click();
      const dialog = page.getByRole("dialog", { name: `Start “${title}”` });
      // The task's own agent is chosen already.
      await expect(dialog.locator('select[name="agent"]')).toHaveValue("CLAUDE_CODE");
      await expect(dialog.locator('select[name="variant"]')).toHaveValue("");
      await expectAccessible(page, `start with an agent (${theme.toLowerCase()})`);
      await dialog.locator('select[name="variant"]').selectOption({ label: "Second" });
      await dialog.getByRole("button", { name: "Start", exact: true }).click();
      await expect(dialog).toHaveCount(0);
      await expect(card).not.toHaveAttribute("data-status", "todo", { timeout: 30_000 });
      const chats = await call<{ executor_profile_id: { executor: string; variant?: string | null } }[]>(server, "GET", `/api/chats?task_id=${task.id}`);
      const processes = await call<{ executor_action: { typ: { executor_profile_id?: { variant?: string } } } }[]>(
        server,
        "GET",
        `/api/execution-processes?chat_id=${(chats[0] as unknown as { id: string }).id}`,
      );
      expect(JSON.stringify(processes)).toContain('"variant":"SECOND"');
      await page.context().close();
    }
  } finally {
    await server.dispose();
  }
});
