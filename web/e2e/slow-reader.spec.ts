import { writeFileSync, mkdirSync } from "node:fs";
import path from "node:path";
import { test, expect, type Page } from "@playwright/test";
import { needBrowserAndServer, openWindow } from "./common";
import { CLAUDE_SAYS, registerProject, startTask } from "./fixtures/taskAgent";
import { TestServer } from "./server";

needBrowserAndServer();

// A page that stops reading while its agent writes tens of thousands of entries, far
// more than a live channel holds: once it reads again it must show every entry, as a
// page opened afterwards does.

const ENTRIES = 40_000;

// Once "$HOME/go" exists, writes ENTRIES assistant messages as fast as the pipe
// takes them, then ends its turn.
const FAST_AGENT = String.raw`#!/bin/bash
${CLAUDE_SAYS}
say "Starting."
while [ ! -e "$HOME/go" ]; do [ -d "$HOME" ] || exit 0; sleep 0.05; done
awk -v s="$s" -v n=${ENTRIES} 'BEGIN {
  for (i = 0; i < n; i++)
    printf "{\"type\":\"assistant\",\"message\":{\"id\":\"m-%d\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"fake\",\"content\":[{\"type\":\"text\",\"text\":\"entry %d\"}]},\"session_id\":\"%s\"}\n", i, i, s
}'
printf '{"type":"result","subtype":"success","is_error":false,"duration_ms":5,"num_turns":1,"result":"done","session_id":"%s"}\n' "$s"
`;

/** The rows of the conversation, counted by the index of its last row once it shows the end. */
async function rowsShown(page: Page): Promise<number> {
  const conversation = page.getByTestId("conversation");
  await expect(conversation.getByText(`entry ${ENTRIES - 1}`, { exact: true })).toBeVisible({ timeout: 180_000 });
  return page.evaluate(() => {
    const slots = [...document.querySelectorAll('[data-testid="conversation"] [data-index]')];
    return Math.max(...slots.map((s) => Number((s as HTMLElement).dataset.index)));
  });
}

/** The entry numbers the conversation shows with its view at `fraction` of its height. */
async function entriesAt(page: Page, fraction: number): Promise<number[]> {
  return page.evaluate(async (f) => {
    const el = document.querySelector('[data-testid="conversation"]') as HTMLElement;
    el.scrollTop = (el.scrollHeight - el.clientHeight) * f;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    await new Promise((r) => setTimeout(r, 50));
    const numbers: number[] = [];
    for (const slot of el.querySelectorAll("[data-index]")) {
      const m = /\bentry (\d+)\b/.exec(slot.textContent ?? "");
      if (m) numbers.push(Number(m[1]));
    }
    return numbers.sort((a, b) => a - b);
  }, fraction);
}

test("a page paused during a long fast run shows every entry once it reads again", async ({ page, browser }) => {
  test.setTimeout(420_000);
  const server = new TestServer({ fakeClaude: FAST_AGENT });
  await server.prepare();
  await server.start();
  try {
    const projectId = await registerProject(server);
    const { taskId, chatId } = await startTask(server, projectId, "A fast run");
    const url = `${server.url}/tasks/${taskId}`;
    await page.goto(url);
    await expect(page.getByTestId("conversation").getByText("Starting.")).toBeVisible({ timeout: 60_000 });

    const listed = await (await fetch(`${server.url}/api/execution-processes?chat_id=${chatId}`)).json();
    const turn = (listed.data as { id: string; run_reason: string }[]).find((p) => p.run_reason === "codingagent")!;

    // The agent writes while the page's main thread is held: the page reads nothing
    // until the turn has ended (it asks the server, synchronously, between spins).
    mkdirSync(path.join(server.root, "home"), { recursive: true });
    writeFileSync(path.join(server.root, "home", "go"), "");
    const status = await page.evaluate((url) => {
      const until = Date.now() + 150_000;
      let last = "running";
      while (Date.now() < until && last === "running") {
        const spin = Date.now() + 500;
        while (Date.now() < spin) {
          // busy: the page reads nothing
        }
        const request = new XMLHttpRequest();
        request.open("GET", url, false);
        request.send();
        last = (JSON.parse(request.responseText) as { data: { status: string } }).data.status;
      }
      return last;
    }, `/api/execution-processes/${turn.id}`);
    expect(status).toBe("completed");
    const paused = await rowsShown(page);

    // A page opened now reads the ended turn in one piece: the same rows.
    const later = await openWindow(browser, url);
    expect(await rowsShown(later)).toBe(paused);
    await later.context().close();

    // And the paused page holds every entry in order, wherever it is looked at.
    for (const fraction of [0.1, 0.35, 0.6, 0.85]) {
      const shown = await entriesAt(page, fraction);
      expect(shown.length, `rows at ${fraction}`).toBeGreaterThan(3);
      for (let i = 1; i < shown.length; i++) expect(shown[i], `rows at ${fraction}: ${shown.join(",")}`).toBe(shown[i - 1]! + 1);
    }
  } finally {
    await server.stop();
  }
});
