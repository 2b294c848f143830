import { test, expect } from "@playwright/test";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { needBrowserAndServer, openWindow } from "./common";
import { TestServer } from "./server";
import { CLAUDE_SAYS, registerProject, startTask } from "./fixtures/taskAgent";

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
    // Seconds pass before such an agent is gone; the button says so from the click on.
    const stopping = page.getByRole("button", { name: "Stopping…" });
    await expect(stopping).toBeVisible({ timeout: 1000 });
    await expect(stopping).toBeDisabled();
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
