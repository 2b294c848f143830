import { test, expect, type Page } from "@playwright/test";
import { needBrowserAndServer, openWindow } from "./common";
import { heldServer } from "./fixtures/heldAgent";
import { acknowledgeFirstRun, call, registerProject, runsEnded } from "./fixtures/work";

needBrowserAndServer();

// A run that ends while its agent waits for an approval is told as ended, not as the
// user's denial: stopped, or ended by a restart of the server. And arriving at a task
// from its card puts the focus on the task's next step.

async function startTask(server: Parameters<typeof call>[0], projectId: string, title: string) {
  const workflows = await call<{ id: string }[]>(server, "GET", `/api/workflows?project_id=${projectId}`);
  return call<{ task_id: string; chat_id: string }>(server, "POST", "/api/tasks/create-and-start-chat", {
    task: {
      project_id: projectId,
      title,
      description: null,
      parent_chat_id: null,
      image_ids: null,
      workflow_id: workflows[0]?.id ?? null,
      auto_start_next_step: false,
      default_executor_profile_id: { executor: "CLAUDE_CODE" },
    },
    base_branch: "main",
  });
}

const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "body";
    return `${el.tagName.toLowerCase()} ${el.textContent?.trim().slice(0, 40) ?? ""}`;
  });

test("an approval whose run was stopped reads as ended by its run, not as denied", async ({ browser }) => {
  const { server } = heldServer();
  await server.prepare();
  await server.start();
  try {
    await acknowledgeFirstRun(server);
    const project = await registerProject(server);
    const { task_id, chat_id } = await startTask(server, project.id, "Stop me ask-first");
    const page = await openWindow(browser, `${server.url}/tasks/${task_id}`);
    await expect(page.getByTestId("approval")).toBeVisible({ timeout: 30_000 });
    await page.getByRole("button", { name: "Stop", exact: true }).click();
    await runsEnded(server, chat_id);

    const card = page.getByTestId("tool-use").filter({ hasText: "rm -rf build" });
    await expect(card.getByTestId("tool-status")).toHaveText("Not approved: the run ended");
    await expect(card.getByTestId("approval-ended")).toBeVisible();
    await expect(page.getByTestId("user-feedback")).toHaveText("Bash was not run: the run ended before it was answered.");
    await expect(page.getByText(/You denied|Denied/)).toHaveCount(0);
    // Read again from what was stored, the conversation tells the same.
    await page.reload();
    await expect(card.getByTestId("tool-status")).toHaveText("Not approved: the run ended");
    await expect(page.getByText(/You denied|Denied/)).toHaveCount(0);
  } finally {
    await server.dispose();
  }
});

test("after a restart ended a run that waited for approval, its tool card reads as ended by its run and the turn says why", async ({ browser }) => {
  const { server } = heldServer();
  await server.prepare();
  await server.start();
  try {
    await acknowledgeFirstRun(server);
    const project = await registerProject(server);
    const { task_id, chat_id } = await startTask(server, project.id, "Restart me ask-first");
    let page = await openWindow(browser, `${server.url}/tasks/${task_id}`);
    await expect(page.getByTestId("approval")).toBeVisible({ timeout: 30_000 });
    await page.context().close();
    await server.stop();
    await server.start();
    const runs = await runsEnded(server, chat_id);
    expect(runs.filter((r) => r.run_reason === "codingagent").map((r) => r.status)).toEqual(["failed"]);

    page = await openWindow(browser, `${server.url}/tasks/${task_id}`);
    const card = page.getByTestId("tool-use").filter({ hasText: "rm -rf build" });
    await expect(card.getByTestId("tool-status")).toHaveText(/the run ended|Ended with its run/);
    await expect(card.getByTestId("tool-status")).not.toHaveText("Running");
    await expect(page.getByTestId("approval")).toHaveCount(0);
    await expect(page.getByTestId("error-message")).toContainText("The server restarted while this run was going");
    await expect(page.getByTestId("turn-end")).toHaveText("The run failed");
  } finally {
    await server.dispose();
  }
});

test("arriving at a task from its card puts the focus on its next step", async ({ browser }) => {
  const { server } = heldServer();
  await server.prepare();
  await server.start();
  try {
    await acknowledgeFirstRun(server);
    const project = await registerProject(server);
    const review = await startTask(server, project.id, "Waiting for review");
    await runsEnded(server, review.chat_id);
    await startTask(server, project.id, "Waiting for approval ask-first");
    await call<{ id: string }>(server, "POST", "/api/tasks", {
      task: {
        project_id: project.id,
        title: "Not started yet",
        description: null,
        parent_chat_id: null,
        image_ids: null,
        workflow_id: (await call<{ id: string }[]>(server, "GET", `/api/workflows?project_id=${project.id}`))[0]!.id,
        auto_start_next_step: false,
        default_executor_profile_id: { executor: "CLAUDE_CODE" },
      },
      base_branch: "main",
    });
    const page = await openWindow(browser, `${server.url}/projects/${project.id}`);
    // That task's next step is the approval: its card is opened once the agent has asked.
    await expect(page.getByTestId("pending-approvals")).toHaveText("1 waiting for approval", { timeout: 60_000 });
    const cases: { card: string; next: (p: Page) => ReturnType<Page["getByRole"]> }[] = [
      { card: "Waiting for review", next: (p) => p.getByTestId("task-waiting").getByRole("button", { name: "Review the changes" }) },
      { card: "Waiting for approval ask-first", next: (p) => p.getByTestId("approval").getByRole("button", { name: "Approve" }) },
      { card: "Not started yet", next: (p) => p.getByTestId("start-step").first() },
    ];
    for (const c of cases) {
      await page.goto(`${server.url}/projects/${project.id}`);
      await page.getByRole("link", { name: c.card, exact: true }).click();
      await expect(c.next(page), `from the card of "${c.card}": ${await focused(page)}`).toBeFocused({ timeout: 30_000 });
    }
  } finally {
    await server.dispose();
  }
});
