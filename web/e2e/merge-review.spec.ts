import { test, expect, type Page } from "@playwright/test";
import { chmodSync, writeFileSync } from "node:fs";
import path from "node:path";
import { needBrowserAndServer, openWindow, shoot } from "./common";
import { TestServer } from "./server";
import { CLAUDE_HANDSHAKE } from "./fixtures/taskAgent";
import { acknowledgeFirstRun, call, EDITING_AGENT, registerProject, runsEnded, startTask } from "./fixtures/work";

needBrowserAndServer();

const tab = (page: Page, name: string) => page.getByRole("tab", { name });

test("a merge dialog left open in another window follows the merge made in the first, and a second merge says there is nothing to merge", async ({ browser }) => {
  const server = new TestServer({ fakeClaude: EDITING_AGENT });
  await server.prepare();
  await server.start();
  try {
    await acknowledgeFirstRun(server);
    const project = await registerProject(server);
    const { taskId, chatId } = await startTask(server, project.id, "Merge from two windows");
    await runsEnded(server, chatId);

    const a = await openWindow(browser, `${server.url}/tasks/${taskId}`);
    const b = await openWindow(browser, `${server.url}/tasks/${taskId}`);
    for (const page of [a, b]) {
      await tab(page, "Changes").click();
      await expect(page.getByTestId("merge")).toBeEnabled();
    }
    await b.getByTestId("merge").click();
    const left = b.getByRole("dialog", { name: "Squash merge" });
    await expect(left.getByRole("button", { name: "Squash merge" })).toBeEnabled();

    await a.getByTestId("merge").click();
    const merge = a.getByRole("dialog", { name: "Squash merge" });
    await merge.getByRole("button", { name: "Squash merge" }).click();
    await expect(merge).toHaveCount(0);
    await expect(a.getByTestId("merged")).toContainText("Merged into main");

    // The other window learns of it, and so does its open dialog.
    await expect(b.getByTestId("merged")).toContainText("Merged into main");
    await expect(left.getByTestId("action-refused")).toHaveText("Merged: the branch has no new commits to merge.");
    await expect(left.getByRole("button", { name: "Squash merge" })).toBeDisabled();
    await shoot(b, "merge-dialog-after-merge-elsewhere");

    // A request sent anyway is refused as what it is.
    const r = await fetch(`${server.url}/api/chats/${chatId}/merge`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: "{}",
    });
    expect(r.status).toBe(409);
    const answer = (await r.json()) as { success: boolean; message: string };
    expect(answer.success).toBe(false);
    expect(answer.message).toMatch(/^Nothing to merge: '.+' holds no changes that 'main' does not already have$/);
  } finally {
    await server.dispose();
  }
});

// A reviewer that says who it is, so the test can tell which command ran.
const REVIEWER = String.raw`#!/bin/bash
${CLAUDE_HANDSHAKE}s=review-session
printf '{"type":"system","subtype":"init","session_id":"%s","cwd":"%s","tools":[],"model":"fake"}\n' "$s" "$PWD"
printf '{"type":"assistant","message":{"id":"r1","type":"message","role":"assistant","model":"fake","content":[{"type":"text","text":"Reviewed by the reviewer variant."}]},"session_id":"%s"}\n' "$s"
printf '{"type":"result","subtype":"success","is_error":false,"duration_ms":5,"num_turns":1,"result":"done","session_id":"%s"}\n' "$s"
`;

test("a reviewer variant whose command is its own runs the sub-chat, though the agent's usual files are absent", async ({ browser }) => {
  const server = new TestServer({ fakeClaude: EDITING_AGENT });
  await server.prepare();
  const reviewer = path.join(server.root, "fake-reviewer");
  writeFileSync(reviewer, REVIEWER);
  chmodSync(reviewer, 0o755);
  const profiles = {
    executors: {
      CLAUDE_CODE: {
        DEFAULT: { CLAUDE_CODE: { base_command_override: path.join(server.root, "fake-claude") } },
        REVIEW: { CLAUDE_CODE: { base_command_override: reviewer } },
      },
    },
  };
  writeFileSync(path.join(server.root, "data/orvanta/profiles.json"), JSON.stringify(profiles));
  await server.start();
  try {
    await acknowledgeFirstRun(server);
    const info = await call<{ config: Record<string, unknown> }>(server, "GET", "/api/info");
    await call(server, "PUT", "/api/config", { ...info.config, reviewer_profile: { executor: "CLAUDE_CODE", variant: "REVIEW" } });
    const project = await registerProject(server);
    const { taskId, chatId } = await startTask(server, project.id, "Review it");
    await runsEnded(server, chatId);

    const page = await openWindow(browser, `${server.url}/tasks/${taskId}`);
    await page.getByRole("button", { name: "New sub-chat" }).click();
    const dialog = page.getByRole("dialog", { name: "New sub-chat" });
    await dialog.getByLabel("What should it do?").fill("Review the greeting");
    await dialog.getByRole("button", { name: "Create and start" }).click();
    await expect(page.getByTestId("conversation").getByTestId("assistant-message").last()).toHaveText("Reviewed by the reviewer variant.");

    const subs = await call<{ id: string; executor_profile_id: { executor: string; variant?: string | null } }[]>(server, "GET", `/api/chats/${chatId}/subchats`);
    expect(subs.map((s) => s.executor_profile_id)).toEqual([{ executor: "CLAUDE_CODE", variant: "REVIEW" }]);
    expect(server.log).not.toContain("not available, falling back");
  } finally {
    await server.dispose();
  }
});
