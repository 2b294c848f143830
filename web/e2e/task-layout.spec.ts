import { test, expect, type Page } from "@playwright/test";
import { needBrowserAndServer } from "./common";
import { heldServer } from "./fixtures/heldAgent";
import { acknowledgeFirstRun, call, registerProject, runsEnded } from "./fixtures/work";

needBrowserAndServer();

// The task page fits its window in every state, with the composer and its buttons in
// view, and the Send button stays where it is when a run starts and it says "Queue".

const VIEWPORTS = [
  { width: 1280, height: 800 },
  { width: 1440, height: 900 },
  { width: 1024, height: 700 },
];

interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** How the page sits in its window: how far it reaches, and where the composer's button is. */
async function layout(page: Page): Promise<{ pageHeight: number; window: number; send: Box; input: Box }> {
  return page.evaluate(() => {
    const rect = (el: Element | null) => {
      const r = el!.getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    };
    return {
      pageHeight: document.scrollingElement!.scrollHeight,
      window: window.innerHeight,
      send: rect(document.querySelector("form.composer button[type=submit]")),
      input: rect(document.querySelector("form.composer textarea")),
    };
  });
}

function expectInWindow(l: Awaited<ReturnType<typeof layout>>, state: string) {
  expect(l.pageHeight, `${state}: the page reaches past the window`).toBeLessThanOrEqual(l.window);
  expect(l.send.y, `${state}: Send above the window`).toBeGreaterThanOrEqual(0);
  expect(l.send.y + l.send.height, `${state}: Send below the window`).toBeLessThanOrEqual(l.window);
  expect(l.input.y + l.input.height, `${state}: the message box below the window`).toBeLessThanOrEqual(l.window);
}

async function startTask(server: Parameters<typeof call>[0], projectId: string, title: string) {
  const workflows = await call<{ id: string }[]>(server, "GET", `/api/workflows?project_id=${projectId}`);
  return call<{ task_id: string; chat_id: string }>(server, "POST", "/api/tasks/create-and-start-chat", {
    task: {
      project_id: projectId,
      title,
      description: `${title}: a description long enough to take a line of its own on the page.`,
      parent_chat_id: null,
      image_ids: null,
      workflow_id: workflows[0]!.id,
      auto_start_next_step: false,
      default_executor_profile_id: { executor: "CLAUDE_CODE" },
    },
    base_branch: "main",
  });
}

test("the task page fits the window idle, waiting for review, with an approval and running, and Send does not move as a run starts", async ({ browser }) => {
  test.setTimeout(300_000);
  const { server, hold } = heldServer();
  await server.prepare();
  await server.start();
  try {
    await acknowledgeFirstRun(server);
    const project = await registerProject(server);
    // Its agent ticks its plan off: nothing waits for the user once the run ends.
    const idle = await startTask(server, project.id, "Idle task tick-off");
    const review = await startTask(server, project.id, "Reviewed task");
    const asking = await startTask(server, project.id, "Asking task ask-first");
    await runsEnded(server, idle.chat_id);
    await runsEnded(server, review.chat_id);

    for (const viewport of VIEWPORTS) {
      const context = await browser.newContext({ viewport, locale: "en-US" });
      const page = await context.newPage();
      const size = `${viewport.width}×${viewport.height}`;

      await page.goto(`${server.url}/tasks/${review.task_id}`);
      await expect(page.getByTestId("task-waiting")).toContainText("waits for your review");
      await expect(page.getByRole("button", { name: "Send", exact: true })).toBeVisible();
      expectInWindow(await layout(page), `${size} waiting for review`);

      await page.goto(`${server.url}/tasks/${asking.task_id}`);
      await expect(page.getByTestId("approval")).toBeVisible({ timeout: 30_000 });
      await expect(page.getByTestId("task-waiting")).toContainText("waits for your approval");
      expectInWindow(await layout(page), `${size} with an approval`);

      await page.goto(`${server.url}/tasks/${idle.task_id}`);
      await expect(page.getByRole("button", { name: "Send", exact: true })).toBeVisible();
      await expect(page.getByTestId("task-waiting")).toHaveCount(0);
      const before = await layout(page);
      expectInWindow(before, `${size} idle`);

      // A run starts under the pointer: the button turns into Queue where Send was.
      hold(true);
      await page.getByTestId("composer-input").fill(`Another turn at ${size}`);
      await page.getByRole("button", { name: "Send", exact: true }).click();
      await expect(page.getByTestId("task-running")).toBeVisible();
      await expect(page.getByRole("button", { name: "Queue", exact: true })).toBeVisible();
      const running = await layout(page);
      expectInWindow(running, `${size} running`);
      expect(running.send, `${size}: Send moved when the run started`).toEqual(before.send);
      hold(false);
      await runsEnded(server, idle.chat_id);
      await expect(page.getByRole("button", { name: "Send", exact: true })).toBeVisible();
      expect((await layout(page)).send, `${size}: Send moved when the run ended`).toEqual(before.send);
      await context.close();
    }
  } finally {
    hold(false);
    await server.dispose();
  }
});
