import { test, expect, type Page } from "@playwright/test";
import { needBrowserAndServer, openWindow, shoot } from "./common";
import { agentServer, startTask } from "./fixtures/taskAgent";
import { acknowledgeFirstRun, call, registerProject, runsEnded } from "./fixtures/work";
import type { TestServer } from "./server";

needBrowserAndServer();

const conversation = (page: Page) => page.getByTestId("conversation");

interface Run {
  id: string;
  run_reason: string;
  status: string;
  executor_action: { typ: { type: string; prompt?: string } };
}

const runs = (server: TestServer, chatId: string) => call<Run[]>(server, "GET", `/api/execution-processes?chat_id=${chatId}`);

/** The prompts the chat's agent turns were started with, oldest first. */
async function prompts(server: TestServer, chatId: string): Promise<string[]> {
  return (await runs(server, chatId)).filter((r) => r.run_reason === "codingagent").map((r) => r.executor_action.typ.prompt ?? "");
}

/** Starts what runs beside the agent: the project's dev server, or a terminal. */
async function startBeside(server: TestServer, what: "dev server" | "terminal", taskId: string, chatId: string) {
  if (what === "dev server") await call(server, "POST", `/api/chats/${chatId}/start-dev-server`);
  else await call(server, "POST", "/api/terminals/create", { task_id: taskId });
  await expect.poll(async () => (await runs(server, chatId)).filter((r) => r.status === "running").map((r) => r.run_reason)).toContain(what === "dev server" ? "devserver" : "terminal");
}

for (const beside of ["dev server", "terminal"] as const) {
  test(`with only a ${beside} running the composer sends at once, and the header does not say Running`, async ({ browser }) => {
    const { server } = agentServer("none");
    await server.prepare();
    await server.start();
    try {
      await acknowledgeFirstRun(server);
      const project = await registerProject(server, { dev_script: "printf 'dev server ready\\n'; exec sleep 120" });
      const { taskId, chatId } = await startTask(server, project.id, "Work beside a dev server");
      await runsEnded(server, chatId);
      await startBeside(server, beside, taskId, chatId);

      const page = await openWindow(browser, `${server.url}/tasks/${taskId}`);
      const c = conversation(page);
      await expect(c.getByTestId("assistant-message").last()).toHaveText("Nothing to do.");
      const input = page.getByTestId("composer-input");
      await expect(page.getByRole("button", { name: "Send", exact: true })).toBeVisible();
      await expect(input).not.toHaveAttribute("placeholder", "The agent is running: your message is queued and sent when it finishes");
      await expect(page.getByTestId("task-running")).toHaveCount(0);
      await expect(page.getByRole("button", { name: "Stop", exact: true })).toHaveCount(0);

      await input.fill("Check the page while it is served");
      await page.getByRole("button", { name: "Send", exact: true }).click();
      await expect(c.getByTestId("user-prompt").last()).toHaveText("Check the page while it is served");
      await expect(c.getByTestId("assistant-message").last()).toHaveText("Follow-up number 1 received.");
      await expect(page.getByTestId("queued")).toHaveCount(0);
      expect((await prompts(server, chatId)).slice(1)).toEqual(["Check the page while it is served"]);
      await shoot(page, `follow-up-beside-${beside.replace(" ", "-")}`);
    } finally {
      await server.dispose();
    }
  });
}

test("a follow-up queued while the agent runs stays queued when its turn ends while a dev server runs beside it", async ({ browser }) => {
  const { server, gate } = agentServer("edit");
  await server.prepare();
  await server.start();
  try {
    await acknowledgeFirstRun(server);
    const project = await registerProject(server, { dev_script: "printf 'dev server ready\\n'; exec sleep 120" });
    const { taskId, chatId } = await startTask(server, project.id, "Queue beside a dev server");
    const page = await openWindow(browser, `${server.url}/tasks/${taskId}`);
    const c = conversation(page);
    await expect(c.locator('[data-testid="tool-use"][data-action="file_edit"]')).toBeVisible();
    await startBeside(server, "dev server", taskId, chatId);

    // The agent is at work: sending queues.
    await expect(page.getByTestId("task-running")).toBeVisible();
    const input = page.getByTestId("composer-input");
    await input.fill("Now add a test");
    await page.getByRole("button", { name: "Queue", exact: true }).click();
    await expect(page.getByTestId("queued")).toContainText("Now add a test");

    gate("more");
    // The agent's turn ends while the dev server runs: a running dev server counts as a
    // run, so the message stays queued and nothing starts.
    await expect.poll(async () => (await runs(server, chatId)).filter((r) => r.status === "running").map((r) => r.run_reason), { timeout: 60_000 }).toEqual(["devserver"]);
    await expect(page.getByTestId("queued")).toContainText("Now add a test");
    expect(await prompts(server, chatId)).not.toContain("Now add a test");

    // A dev server's end starts nothing: the message waits for the user's next move.
    await call(server, "POST", `/api/execution-processes/${(await runs(server, chatId)).find((r) => r.run_reason === "devserver")!.id}/stop`);
    await expect.poll(async () => (await runs(server, chatId)).filter((r) => r.status === "running").length, { timeout: 60_000 }).toBe(0);
    await expect(page.getByTestId("queued")).toContainText("Now add a test");
    expect(await prompts(server, chatId)).not.toContain("Now add a test");
  } finally {
    await server.dispose();
  }
});
