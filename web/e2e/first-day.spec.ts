import { test, expect, type Page } from "@playwright/test";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { expectAccessible, needBrowserAndServer, openWindow, shoot } from "./common";
import { TestServer } from "./server";
import { CLAUDE_HANDSHAKE, FAKE_AGENT } from "./fixtures/taskAgent";
import { acknowledgeFirstRun, call, EDITING_AGENT, registerProject, runsEnded, startTask } from "./fixtures/work";

// The road a new user takes on the first day: from a task back to its board,
// a reviewer sub-chat, a follow-up with the chat's own agent, and a merge.

needBrowserAndServer();

interface Process {
  id: string;
  run_reason: string;
  status: string;
  created_at: string;
  executor_action: unknown;
}

const agentRuns = async (server: TestServer, chatId: string) =>
  (await call<Process[]>(server, "GET", `/api/execution-processes?chat_id=${chatId}`))
    .filter((p) => p.run_reason === "codingagent")
    .sort((a, b) => a.created_at.localeCompare(b.created_at));

/** The profile a run's action names, wherever in the action it stands. */
const profileOf = (p: Process) => {
  const typ = (p.executor_action as { typ?: { executor_profile_id?: unknown } } | null)?.typ;
  return typ?.executor_profile_id;
};

async function setConfig(server: TestServer, change: Record<string, unknown>) {
  const info = await call<{ config: Record<string, unknown> }>(server, "GET", "/api/info");
  await call(server, "PUT", "/api/config", { ...info.config, ...change });
}

test("from a task page, both the top bar's Board and \"← Board\" lead to the project's board; an unknown task says so", async ({ browser }) => {
  const server = new TestServer({ fakeClaude: EDITING_AGENT });
  await server.prepare();
  await server.start();
  try {
    await acknowledgeFirstRun(server);
    const project = await registerProject(server);
    const { taskId } = await startTask(server, project.id, "Find the way back");
    const page = await openWindow(browser, `${server.url}/tasks/${taskId}`);
    await expect(page.getByTestId("task-title")).toHaveText("Find the way back");
    await expect(page).toHaveTitle("Find the way back · Orvanta");

    const nav = page.getByRole("navigation");
    await nav.getByRole("link", { name: "Board" }).click();
    await expect(page).toHaveURL(`${server.url}/projects/${project.id}`);
    await expect(page.getByRole("link", { name: "Find the way back" })).toBeVisible();
    await expect(page).toHaveTitle("demo board · Orvanta");

    await page.getByRole("link", { name: "Find the way back" }).click();
    await page.getByTestId("back-to-board").click();
    await expect(page).toHaveURL(`${server.url}/projects/${project.id}`);

    await page.goto(`${server.url}/tasks/00000000-0000-4000-8000-000000000000`);
    await expect(page.getByRole("heading", { name: "Task not found" })).toBeVisible();
    await expect(page.getByText("HTTP 404")).toHaveCount(0);
    await expectAccessible(page, "unknown task");
  } finally {
    await server.dispose();
  }
});

test("a sub-chat needs a reviewer agent; with one it runs and shows in the Chats panel and the Processes tab", async ({ browser }) => {
  const server = new TestServer({ fakeClaude: EDITING_AGENT });
  await server.prepare();
  await server.start();
  try {
    await acknowledgeFirstRun(server);
    await setConfig(server, { reviewer_profile: null });
    const project = await registerProject(server);
    const { taskId, chatId } = await startTask(server, project.id, "Review me");
    await runsEnded(server, chatId);
    const page = await openWindow(browser, `${server.url}/tasks/${taskId}`);

    // Without a reviewer the dialog says what is missing and offers nothing that would fail.
    const opener = page.getByRole("button", { name: "New sub-chat" });
    await opener.click();
    const dialog = page.getByRole("dialog", { name: "New sub-chat" });
    await expect(dialog.getByTestId("subchat-needs-reviewer")).toContainText("Reviewer profile");
    await expect(dialog.getByRole("button", { name: "Create and start" })).toHaveCount(0);
    await expectAccessible(page, "sub-chat dialog without reviewer");
    await page.keyboard.press("Escape");
    await expect(dialog).toHaveCount(0);
    await expect(opener).toBeFocused();

    await setConfig(server, { reviewer_profile: { executor: "CLAUDE_CODE" } });
    await page.reload();
    await page.getByRole("button", { name: "New sub-chat" }).click();
    await expect(dialog.getByTestId("subchat-agent")).toContainText("Claude Code");
    await dialog.getByLabel("What should it do?").fill("Check the greeting");
    await dialog.getByRole("button", { name: "Create and start" }).click();
    await expect(dialog).toHaveCount(0);

    const subs = await call<{ id: string }[]>(server, "GET", `/api/chats/${chatId}/subchats`);
    expect(subs).toHaveLength(1);
    const sub = page.locator(`[data-testid="chat-item"][data-chat-id="${subs[0]!.id}"]`);
    await expect(sub).toContainText("Reviewer");
    await expect(sub).toHaveAttribute("aria-pressed", "true");
    await expect(page.getByTestId("conversation").getByTestId("user-prompt")).toContainText("Check the greeting");

    await page.reload();
    await expect(sub).toBeVisible();
    await sub.click();
    await page.getByRole("tab", { name: "Processes" }).click();
    await expect(page.getByTestId("process").filter({ hasText: "Coding agent" })).toHaveCount(1);
    await shoot(page, "first-day-subchat");
  } finally {
    await server.dispose();
  }
});

test("a follow-up, sent or queued, runs with the chat's own agent and variant", async ({ browser }) => {
  const server = new TestServer({ fakeClaude: FAKE_AGENT, env: { FAKE_SCENARIO: "edit" } });
  await server.prepare();
  // Both Claude Code variants run the stand-in.
  const fake = path.join(server.root, "fake-claude");
  const variant = (display: string) => ({ display_name: display, CLAUDE_CODE: { base_command_override: fake } });
  writeFileSync(
    path.join(server.root, "data/orvanta/profiles.json"),
    JSON.stringify({ executors: { CLAUDE_CODE: { DEFAULT: variant("Default"), SONNET_4_5: variant("Sonnet 4.5") } } }),
  );
  await server.start();
  try {
    await acknowledgeFirstRun(server);
    const project = await registerProject(server);
    const workflows = await call<{ id: string }[]>(server, "GET", `/api/workflows?project_id=${project.id}`);
    const started = await call<{ task_id: string; chat_id: string }>(server, "POST", "/api/tasks/create-and-start-chat", {
      task: {
        project_id: project.id,
        title: "Keep the variant",
        description: null,
        parent_chat_id: null,
        image_ids: null,
        workflow_id: workflows[0]?.id ?? null,
        auto_start_next_step: false,
        default_executor_profile_id: { executor: "CLAUDE_CODE", variant: "SONNET_4_5" },
      },
      base_branch: "main",
    });
    const chatId = started.chat_id;
    const page = await openWindow(browser, `${server.url}/tasks/${started.task_id}`);
    const picker = page.getByTestId("composer-variant");
    await expect(picker).toHaveValue("SONNET_4_5");
    await expect(picker.locator("option:checked")).toHaveText("Sonnet 4.5");

    // Queued while the first turn runs.
    const input = page.getByTestId("composer-input");
    await input.fill("Queued follow-up");
    await page.getByRole("button", { name: "Queue", exact: true }).click();
    await expect(page.getByTestId("queued")).toContainText("Queued follow-up");
    await expect(input).toHaveValue("");
    writeFileSync(path.join(server.root, "home/agent/more"), "");
    await expect.poll(async () => (await agentRuns(server, chatId)).length, { timeout: 30_000 }).toBe(2);
    await runsEnded(server, chatId);

    // Sent directly once the chat is idle.
    await expect(page.getByTestId("queued")).toHaveCount(0);
    await input.fill("Direct follow-up");
    await page.getByRole("button", { name: "Send", exact: true }).click();
    await expect.poll(async () => (await agentRuns(server, chatId)).length, { timeout: 30_000 }).toBe(3);
    await runsEnded(server, chatId);

    const runs = await agentRuns(server, chatId);
    expect(runs.map(profileOf)).toEqual([
      { executor: "CLAUDE_CODE", variant: "SONNET_4_5" },
      { executor: "CLAUDE_CODE", variant: "SONNET_4_5" },
      { executor: "CLAUDE_CODE", variant: "SONNET_4_5" },
    ]);
  } finally {
    await server.dispose();
  }
});

async function openChanges(page: Page) {
  await page.getByRole("tab", { name: "Changes" }).click();
  await expect(page.getByTestId("branch-status")).toBeVisible();
}

test("after \"Merged into main\" Merge is disabled, and merging again anyway says there is nothing to merge", async ({ browser }) => {
  const server = new TestServer({ fakeClaude: EDITING_AGENT });
  await server.prepare();
  await server.start();
  try {
    await acknowledgeFirstRun(server);
    const project = await registerProject(server);
    const { taskId, chatId } = await startTask(server, project.id, "Merge me once");
    await runsEnded(server, chatId);
    const page = await openWindow(browser, `${server.url}/tasks/${taskId}`);
    await openChanges(page);
    const mergeButton = page.getByTestId("merge");
    await expect(mergeButton).toBeEnabled();
    await mergeButton.click();
    const dialog = page.getByRole("dialog", { name: "Squash merge" });
    await dialog.getByRole("button", { name: "Squash merge" }).click();
    await expect(dialog).toHaveCount(0);
    await expect(page.getByTestId("merged")).toContainText("Merged into main");
    await expect(mergeButton).toBeDisabled();
    await expect(page.getByTestId("merge-hint")).toHaveText("Merged: the branch has no new commits to merge.");
    await expectAccessible(page, "merged task");

    // The server refuses it as what it is, before git is asked for an empty commit.
    const r = await fetch(`${server.url}/api/chats/${chatId}/merge`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ target_branch: "main" }),
    });
    expect(r.status).toBe(409);
    const answer = (await r.json()) as { success: boolean; message: string };
    expect(answer.success).toBe(false);
    expect(answer.message).toMatch(/^Nothing to merge: '\S+' holds no changes that 'main' does not already have$/);
  } finally {
    await server.dispose();
  }
});

test("a file made outside the page appears in the worktree files; an editor that will not start says why", async ({ browser }) => {
  const server = new TestServer({ fakeClaude: EDITING_AGENT });
  await server.prepare();
  await server.start();
  try {
    await acknowledgeFirstRun(server);
    await setConfig(server, { editor: { editor_type: "VS_CODE", custom_command: null } });
    const project = await registerProject(server);
    const { taskId, chatId } = await startTask(server, project.id, "Watch the files");
    await runsEnded(server, chatId);
    const page = await openWindow(browser, `${server.url}/tasks/${taskId}`);
    const files = page.getByTestId("files");
    await expect(files.getByRole("treeitem", { name: "greeting.txt", exact: true })).toBeVisible();

    // As a file made in the terminal would: no reload, no click.
    const chat = (await call<{ id: string; container_ref: string }[]>(server, "GET", `/api/chats?task_id=${taskId}`)).find((c) => c.id === chatId)!;
    writeFileSync(path.join(chat.container_ref, "made-elsewhere.txt"), "hello\n");
    await expect(files.getByRole("treeitem", { name: "made-elsewhere.txt", exact: true })).toBeVisible({ timeout: 10_000 });

    await files.getByRole("button", { name: "Open task in editor" }).click();
    const error = page.getByRole("alert").filter({ hasText: "VS Code may not be installed or not in your PATH." });
    await expect(error).toBeVisible();
    await expect(error).not.toContainText("HTTP 200");
  } finally {
    await server.dispose();
  }
});

// Messages of one and of several lines, as fast as the agent can write them.
const STREAMING_AGENT = `#!/bin/bash
${CLAUDE_HANDSHAKE}s=stream-session
printf '{"type":"system","subtype":"init","session_id":"%s","cwd":"%s","tools":[],"model":"fake"}\\n' "$s" "$PWD"
while [ ! -e "$HOME/go" ]; do [ -d "$HOME" ] || exit 0; sleep 0.05; done
for i in $(seq 1 120); do
  if [ $((i % 3)) -eq 0 ]; then text="Line one of $i\\\\n\\\\nLine two of $i\\\\n\\\\nLine three of $i"; else text="Message $i"; fi
  printf '{"type":"assistant","message":{"id":"m%s","type":"message","role":"assistant","model":"fake","content":[{"type":"text","text":"%s"}]},"session_id":"%s"}\\n' "$i" "$text" "$s"
  sleep 0.01
done
printf '{"type":"result","subtype":"success","is_error":false,"duration_ms":5,"num_turns":1,"result":"done","session_id":"%s"}\\n' "$s"
`;

test("rows drawn while a fast stream arrives follow each other without gaps", async ({ browser }) => {
  const server = new TestServer({ fakeClaude: STREAMING_AGENT });
  await server.prepare();
  await server.start();
  try {
    await acknowledgeFirstRun(server);
    const project = await registerProject(server);
    const { taskId, chatId } = await startTask(server, project.id, "Stream fast");
    const page = await openWindow(browser, `${server.url}/tasks/${taskId}`);
    await expect(page.getByTestId("working")).toBeVisible();
    // The largest gap or overlap between rows that follow each other, in every
    // frame. A frame's rows are read at the start of the next one; a gap seen
    // then that the next reading no longer shows may be a change not yet laid
    // out, so only a gap seen twice in a row, the same, counts as drawn.
    await page.evaluate(() => {
      const w = window as unknown as { worst: number; frames: number };
      w.worst = 0;
      w.frames = 0;
      let last = new Map<string, number>();
      const sample = () => {
        const slots = [...document.querySelectorAll<HTMLElement>('[data-testid="conversation"] .row-slot')]
          .map((el) => ({ i: Number(el.dataset.index), r: el.getBoundingClientRect() }))
          .sort((a, b) => a.i - b.i);
        const now = new Map<string, number>();
        for (let k = 1; k < slots.length; k++) {
          if (slots[k]!.i !== slots[k - 1]!.i + 1) continue;
          const key = `${slots[k]!.i}@${slots[k - 1]!.r.top}`;
          const gap = Math.abs(slots[k]!.r.top - slots[k - 1]!.r.bottom);
          now.set(key, gap);
          if (last.get(key) === gap) w.worst = Math.max(w.worst, gap);
        }
        last = now;
        w.frames++;
        requestAnimationFrame(sample);
      };
      requestAnimationFrame(sample);
    });
    writeFileSync(path.join(server.root, "home/go"), "");
    await runsEnded(server, chatId);
    await expect(page.getByTestId("assistant-message").last()).toContainText("Line three of 120");
    const { worst, frames } = await page.evaluate(() => {
      const w = window as unknown as { worst: number; frames: number };
      return { worst: w.worst, frames: w.frames };
    });
    expect(frames).toBeGreaterThan(10);
    expect(worst).toBeLessThan(1.5);
  } finally {
    await server.dispose();
  }
});

// A Read, a Grep and a WebFetch, answered as Claude Code answers them, then a Write of a new file.
const TOOLS_AGENT = `#!/bin/bash
${CLAUDE_HANDSHAKE}s=tools-session
printf '{"type":"system","subtype":"init","session_id":"%s","cwd":"%s","tools":[],"model":"fake"}\\n' "$s" "$PWD"
tool() {
  printf '{"type":"assistant","message":{"id":"t-%s","type":"message","role":"assistant","model":"fake","content":[{"type":"tool_use","id":"%s","name":"%s","input":%s}]},"session_id":"%s"}\\n' "$1" "$1" "$2" "$3" "$s"
  printf '{"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"%s","content":"ok","is_error":false}]},"session_id":"%s"}\\n' "$1" "$s"
}
tool toolu_read Read "{\\"file_path\\":\\"$PWD/README.md\\"}"
tool toolu_grep Grep '{"pattern":"base"}'
tool toolu_fetch WebFetch '{"url":"https://example.com/","prompt":"summarise"}'
printf 'new\\n' > NEW.md
tool toolu_write Write "{\\"file_path\\":\\"$PWD/NEW.md\\",\\"content\\":\\"new\\"}"
while [ ! -e "$HOME/go" ]; do [ -d "$HOME" ] || exit 0; sleep 0.05; done
printf '{"type":"result","subtype":"success","is_error":false,"duration_ms":5,"num_turns":1,"result":"done","session_id":"%s"}\\n' "$s"
`;

test("read, search and fetch cards say they ended once the run has; a new file's card is a Write", async ({ browser }) => {
  const server = new TestServer({ fakeClaude: TOOLS_AGENT });
  await server.prepare();
  await server.start();
  try {
    await acknowledgeFirstRun(server);
    const project = await registerProject(server);
    const { taskId, chatId } = await startTask(server, project.id, "Use the tools");
    const page = await openWindow(browser, `${server.url}/tasks/${taskId}`);
    const c = page.getByTestId("conversation");
    const card = (action: string) => c.locator(`[data-testid="tool-use"][data-action="${action}"]`);
    await expect(card("file_edit")).toBeVisible();
    await expect(card("file_edit").locator(".tool-title")).toHaveText(/^Write .*NEW\.md$/);
    // While the run goes on, a call without a reported result may still be at work.
    await expect(card("web_fetch").getByTestId("tool-status")).toHaveText("Running");
    writeFileSync(path.join(server.root, "home/go"), "");
    await runsEnded(server, chatId);
    for (const action of ["file_read", "search", "web_fetch"]) {
      await expect(card(action).getByTestId("tool-status")).toHaveText("Done");
      // The agent got its answer ("ok"): the card never says there was none.
      await expect(card(action).getByTestId("no-result")).toHaveText("The agent received the result; the conversation keeps only the call.");
    }
  } finally {
    await server.dispose();
  }
});
