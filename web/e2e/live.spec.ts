import { test, expect, type Browser, type Page, type WebSocketRoute } from "@playwright/test";
import { needBrowserAndServer } from "./common";
import { TestServer } from "./server";
import { acknowledgeFirstRun, EDITING_AGENT, registerProject, runsEnded, startTask } from "./fixtures/work";

needBrowserAndServer();

const tab = (page: Page, name: string) => page.getByRole("tab", { name });

/** A server with one task whose agent run has ended. */
async function serverWithTask() {
  const server = new TestServer({ fakeClaude: EDITING_AGENT });
  await server.prepare();
  await server.start();
  await acknowledgeFirstRun(server);
  const project = await registerProject(server, { dev_script: "printf 'dev server ready\\n'; exec sleep 120" });
  const started = await startTask(server, project.id, "Add a greeting");
  await runsEnded(server, started.chatId);
  return { server, ...started };
}

async function newPage(browser: Browser): Promise<Page> {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: "en-US" });
  return context.newPage();
}

test("the indicator is online only while every live stream is open: one stream dropped beside the others shows it offline", async ({ browser }) => {
  const { server, taskId } = await serverWithTask();
  try {
    const page = await newPage(browser);
    // The follow-up draft's stream passes through here; while `refusing`, it
    // is closed as soon as it is opened again, the other streams untouched.
    let refusing = false;
    const open: WebSocketRoute[] = [];
    await page.routeWebSocket(/\/follow-up-draft\/stream\/ws$/, (ws) => {
      if (refusing) {
        void ws.close();
        return;
      }
      ws.connectToServer();
      open.push(ws);
    });
    await page.goto(`${server.url}/tasks/${taskId}`);
    const link = page.getByTestId("link-state");
    await expect(page.getByTestId("task-title")).toHaveText("Add a greeting");
    await expect.poll(() => open.length).toBe(1);
    await expect(link).toHaveText(/Connected/);

    refusing = true;
    for (const ws of open.splice(0)) await ws.close();
    // The task list, the process list and the event stream are still open.
    await expect(link).toHaveText(/Reconnecting/);

    refusing = false;
    await expect(link).toHaveText(/Connected/, { timeout: 30_000 });
    expect(open.length).toBeGreaterThan(0);
  } finally {
    await server.dispose();
  }
});

test("every view of a resource reads it once, and one update reaches them all", async ({ browser }) => {
  const { server, taskId, chatId } = await serverWithTask();
  try {
    const page = await newPage(browser);
    const asked = { task: 0, processes: 0 };
    page.on("request", (request) => {
      const url = new URL(request.url());
      if (url.pathname === `/api/tasks/${taskId}` && request.method() === "GET") asked.task++;
      if (url.pathname === "/api/execution-processes/stream" && url.searchParams.get("chat_id") === chatId) asked.processes++;
    });
    await page.goto(`${server.url}/tasks/${taskId}`);
    await expect(page.getByTestId("task-title")).toHaveText("Add a greeting");

    // The task page, its Changes tab and its Processes tab all show the task
    // and the chat's processes.
    await tab(page, "Changes").click();
    await expect(page.getByTestId("diff-summary")).toHaveText(/files?,/);
    // Asked for again only once the answer is a few seconds old, so counted here.
    expect(asked.task).toBe(1);
    await tab(page, "Processes").click();
    const agentRun = page.getByTestId("process").filter({ hasText: "Coding agent" });
    await expect(agentRun).toHaveAttribute("data-status", "completed");

    // A new run reaches the tab's list and its buttons at once, from the one stream;
    // the page's header says Running only for the agent, which a dev server is not.
    await page.getByRole("button", { name: "Start dev server" }).click();
    const devRun = page.getByTestId("process").filter({ hasText: "Dev server" });
    await expect(devRun).toHaveAttribute("data-status", "running");
    await expect(page.getByRole("button", { name: "Stop dev server" })).toBeVisible();
    await expect(page.getByTestId("task-running")).toHaveCount(0);
    // Pressed the moment the row is listed, which may be before its child exists: the
    // stop waits for the child and ends it. Left running, it would run for 120 s.
    await page.getByRole("button", { name: "Stop dev server" }).click();
    await expect(devRun).toHaveAttribute("data-status", "killed", { timeout: 60_000 });
    await expect(page.getByRole("button", { name: "Start dev server" })).toBeVisible();

    await tab(page, "Conversation").click();
    await tab(page, "Changes").click();
    await expect(page.getByTestId("diff-summary")).toHaveText(/files?,/);
    expect(asked.processes).toBe(1);
  } finally {
    await server.dispose();
  }
});
