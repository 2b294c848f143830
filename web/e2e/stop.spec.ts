import { test, expect } from "@playwright/test";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { needBrowserAndServer, openWindow } from "./common";
import { TestServer } from "./server";
import { agentServer, CLAUDE_SAYS, registerProject, startTask } from "./fixtures/taskAgent";

needBrowserAndServer();

// Claude Code that keeps talking and does not hear a stop: it answers no
// interrupt and ignores SIGINT and SIGTERM, so a stop has to wait for the
// server's last resort. With "KILL-ME" in its prompt it writes its process
// group to $HOME/agent-pgid instead and waits to be killed from outside.
const STUBBORN_AGENT = String.raw`#!/bin/bash
${CLAUDE_SAYS}case "$line" in
  *KILL-ME*)
    ps -o pgid= $$ | tr -d ' ' > "$HOME/agent-pgid"
    say "Waiting to be killed."
    exec sleep 600 ;;
esac
trap '' INT TERM
n=0
while true; do n=$((n + 1)); say "Still working $n"; sleep 0.1; done
`;

test("Stop says at once that the run is stopping, and a run killed from outside names its signal", async ({ browser }) => {
  test.setTimeout(120_000);
  const server = new TestServer({ fakeClaude: STUBBORN_AGENT });
  await server.prepare();
  await server.start();
  try {
    const projectId = await registerProject(server);
    const stubborn = await startTask(server, projectId, "Keep working");
    const page = await openWindow(browser, `${server.url}/tasks/${stubborn.taskId}`);
    const c = page.getByTestId("conversation");
    await expect(c.getByText(/Still working \d+/).first()).toBeVisible({ timeout: 30_000 });

    await page.getByRole("button", { name: "Stop", exact: true }).click();
    // Seconds pass before such an agent is gone; the button says so from the click on,
    // while the run is still there, not once it has ended.
    const stopping = page.getByRole("button", { name: "Stopping…" });
    await expect(stopping).toBeVisible();
    await expect(stopping).toBeDisabled();
    await expect(c.getByTestId("turn-end").filter({ hasText: "The run was stopped" })).toHaveCount(0);
    await expect(c.getByTestId("turn-end").last()).toHaveText("The run was stopped", { timeout: 60_000 });
    await expect(page.getByRole("button", { name: /^Stop/ })).toHaveCount(0);

    const killed = await startTask(server, projectId, "KILL-ME please");
    await page.goto(`${server.url}/tasks/${killed.taskId}`);
    await expect(c.getByText("Waiting to be killed.")).toBeVisible({ timeout: 30_000 });
    const file = path.join(server.root, "home", "agent-pgid");
    await expect.poll(() => existsSync(file) && readFileSync(file, "utf8").trim() !== "").toBe(true);
    process.kill(Number(readFileSync(file, "utf8").trim()), "SIGKILL");
    await expect(c.getByTestId("turn-end").last()).toHaveText("The run failed (killed by a signal)", { timeout: 60_000 });
    await expect(c.getByTestId("error-message").last()).toHaveText(/Killed by signal 9 \(SIGKILL\)/);
  } finally {
    await server.dispose();
  }
});

test("a stopped run takes its question with it: the card offers no answer, no header counts it, and an answer is refused", async ({ browser }) => {
  test.setTimeout(120_000);
  const { server } = agentServer("approve");
  await server.prepare();
  await server.start();
  try {
    const projectId = await registerProject(server);
    const { taskId, chatId } = await startTask(server, projectId, "Remove the build");
    const page = await openWindow(browser, `${server.url}/tasks/${taskId}`);
    const board = await openWindow(browser, `${server.url}/projects/${projectId}`);
    const card = page.getByTestId("approval");
    await expect(card.getByRole("button", { name: "Approve" })).toBeVisible({ timeout: 30_000 });
    const approvalId = await card.getAttribute("data-approval-id");
    for (const p of [page, board]) await expect(p.getByTestId("pending-approvals")).toHaveText("1 waiting for approval");

    await page.getByRole("button", { name: "Stop", exact: true }).click();
    const c = page.getByTestId("conversation");
    await expect(c.getByTestId("turn-end").last()).toHaveText("The run was stopped", { timeout: 60_000 });
    const tool = c.getByTestId("tool-use").filter({ hasText: "rm -rf build" });
    // The run's end answers the question as refused: the card says so, either as a
    // question left unanswered or, when the agent reported the refusal before it
    // ended, as a denial that gives the run's end as its reason.
    const status = tool.getByTestId("tool-status");
    await expect(status).toHaveText(/^(Not approved: the run ended|Denied)$/);
    await expect(tool).toContainText("the run ended");
    const shownLive = (await status.textContent()) ?? "";
    await expect(page.getByRole("button", { name: "Approve" })).toHaveCount(0);
    await expect(page.getByRole("button", { name: "Deny" })).toHaveCount(0);
    for (const p of [page, board]) await expect(p.getByTestId("pending-approvals")).toHaveCount(0);

    const runs = (await (await fetch(`${server.url}/api/execution-processes?chat_id=${chatId}`)).json()).data as { id: string }[];
    const answer = await fetch(`${server.url}/api/approvals/${approvalId}/respond`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ execution_process_id: runs[0]!.id, status: { status: "approved" } }),
    });
    expect(answer.status).toBe(409);
    expect(await answer.text()).toMatch(/has ended/);

    // A page opened afterwards rebuilds the conversation from the stored log: no question there either.
    await page.reload();
    await expect(page.getByTestId("tool-use").filter({ hasText: "rm -rf build" }).getByTestId("tool-status")).toHaveText(shownLive, { timeout: 30_000 });
    await expect(page.getByRole("button", { name: "Approve" })).toHaveCount(0);
    await expect(page.getByTestId("approval")).toHaveCount(0);
    await expect(page.getByText("Waiting for approval")).toHaveCount(0);
    await expect(page.getByTestId("pending-approvals")).toHaveCount(0);
  } finally {
    await server.dispose();
  }
});
