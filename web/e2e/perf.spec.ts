import { test, expect } from "@playwright/test";
import { existsSync } from "node:fs";
import { serverBinary, TestServer } from "./server";
import { registerProject } from "./fixtures/taskAgent";
import { seedTasks } from "./fixtures/board";

const chromium = process.env.ORVANTA_CHROMIUM ?? "/usr/bin/chromium";
test.skip(!existsSync(chromium), `no Chromium at ${chromium}`);
test.skip(!existsSync(serverBinary), `no server binary at ${serverBinary}`);

const STATUSES = ["todo", "inprogress", "inreview", "done", "cancelled"];
const projectId = "00000000-0000-4000-8000-000000000001";

function tasks(n: number) {
  const out: Record<string, unknown> = {};
  for (let i = 0; i < n; i++) {
    const id = `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`;
    out[id] = {
      id,
      project_id: projectId,
      title: `Task number ${i}`,
      description: i % 3 ? `Description of task ${i}, long enough to wrap on a narrow card.` : null,
      status: STATUSES[i % 5],
      actions_required_count: i % 7 === 0 ? 1 : 0,
      parent_chat_id: null,
      auto_start_next_step: false,
      default_executor_profile_id: { executor: "CLAUDE_CODE" },
      archived_at: null,
      created_at: new Date(Date.UTC(2026, 0, 1) + i * 1000).toISOString(),
      updated_at: "2026-01-01T00:00:00Z",
      has_in_progress_chat: i % 5 === 1,
      has_merged_chat: false,
      last_chat_failed: i % 11 === 0,
      is_started: i % 5 !== 0,
      branch: null,
      base_branch: "main",
    };
  }
  return out;
}

// The server serves the page and the API; the task-list socket is stood in by the
// test. How fast the board opens is bench/board.bench.ts's figure, not a test's.
test("a board of 1,000 tasks renders whole, again after it emptied, and a live patch changes one card only", async ({ page }) => {
  const server = new TestServer();
  await server.prepare();
  await server.start();
  try {
    const info = await (await fetch(`${server.url}/api/info`)).json();
    const config = { ...info.data.config, disclaimer_acknowledged: true, onboarding_acknowledged: true, telemetry_acknowledged: true };
    const saved = await fetch(`${server.url}/api/config`, { method: "PUT", headers: { "Content-Type": "application/json" }, body: JSON.stringify(config) });
    expect(saved.ok).toBe(true);

    const snapshot = JSON.stringify({ JsonPatch: [{ op: "replace", path: "/tasks", value: tasks(1000) }] });
    let socket: { send(m: string): void } | null = null;
    await page.routeWebSocket(/\/api\/tasks\/stream\/ws/, (ws) => {
      socket = ws;
    });
    await page.goto(`${server.url}/projects/${projectId}`);
    await expect.poll(() => socket !== null).toBe(true);
    await expect(page.getByTestId("board")).toBeVisible();

    for (let run = 0; run < 2; run++) {
      socket!.send(JSON.stringify({ JsonPatch: [{ op: "replace", path: "/tasks", value: {} }] }));
      await expect(page.getByTestId("task-card")).toHaveCount(0);
      socket!.send(snapshot);
      await page.waitForFunction(() =>
        [...document.querySelectorAll('[data-testid="column-count"]')].reduce((n, el) => n + Number(el.textContent), 0) === 1000);
    }

    // One task's patch: only that card's subtree changes.
    const target = "00000000-0000-4000-8000-000000000997";
    await page.evaluate(() => {
      const changed = new Set<string>();
      (window as unknown as { __changed: Set<string> }).__changed = changed;
      new MutationObserver((records) => {
        for (const r of records) {
          const el = (r.target instanceof Element ? r.target : r.target.parentElement)?.closest("[data-task-id]");
          if (el) changed.add(el.getAttribute("data-task-id")!);
        }
      }).observe(document.querySelector('[data-testid="board"]')!, { subtree: true, childList: true, attributes: true, characterData: true });
    });
    const value = { ...(tasks(1000)[target] as object), title: "Renamed live" };
    socket!.send(JSON.stringify({ JsonPatch: [{ op: "replace", path: `/tasks/${target}`, value }] }));
    await expect(page.locator(`[data-task-id="${target}"]`)).toContainText("Renamed live");
    const changed = await page.evaluate(() => [...(window as unknown as { __changed: Set<string> }).__changed]);
    expect(changed).toEqual([target]);
  } finally {
    await server.dispose();
  }
});

// The whole road on the real server: from navigation to a board of 1,000 tasks, the
// page, its data and the task-list snapshot included.
test("a board of 1,000 tasks opens from navigation, every card reachable by scrolling", async ({ page }) => {
  const server = new TestServer();
  await server.prepare();
  await server.start();
  try {
    const project = await registerProject(server);
    seedTasks(server, project, 1000, (i) => STATUSES[i % 5] as "todo");
    await page.goto(`${server.url}/projects/${project}`);
    await page.waitForFunction(() =>
      [...document.querySelectorAll('[data-testid="column-count"]')].reduce((n, el) => n + Number(el.textContent), 0) === 1000);

    // Each column's oldest card ("Task 0" to "Task 4") is at its end, reached by scrolling.
    for (const [i, status] of STATUSES.entries()) {
      const cards = page.getByTestId(`column-${status}`).getByTestId("column-cards");
      await cards.evaluate((el) => (el.scrollTop = el.scrollHeight));
      await expect(cards.getByRole("link", { name: `Task ${i}`, exact: true })).toBeVisible();
    }
  } finally {
    await server.dispose();
  }
});
