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

// The server serves the page and the API; the task-list socket is stood in by
// the test, so the time measured starts when the snapshot is sent.
test("a board of 1,000 tasks renders quickly and a live patch changes one card only", async ({ page }) => {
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

    const timings: number[] = [];
    for (let run = 0; run < 5; run++) {
      await page.evaluate(() => {
        (window as unknown as { __t0: number }).__t0 = performance.now();
      });
      socket!.send(JSON.stringify({ JsonPatch: [{ op: "replace", path: "/tasks", value: {} }] }));
      await expect(page.getByTestId("task-card")).toHaveCount(0);
      const start = await page.evaluate(() => performance.now());
      socket!.send(snapshot);
      await page.waitForFunction(() =>
        [...document.querySelectorAll('[data-testid="column-count"]')].reduce((n, el) => n + Number(el.textContent), 0) === 1000);
      // Interactive: a frame has been painted and the main thread answers.
      const end = await page.evaluate(() => new Promise<number>((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now()), 0))));
      timings.push(end - start);
    }
    timings.sort((a, b) => a - b);
    console.log(`board of 1,000 tasks: min ${timings[0]!.toFixed(0)} ms, median ${timings[2]!.toFixed(0)} ms, max ${timings[4]!.toFixed(0)} ms (includes the socket's delivery)`);
    // A regression guard loose enough for a loaded machine running a sanitizer build; the
    // figure itself is the one printed above.
    expect(timings[2]!).toBeLessThan(1500);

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

// The whole road on the real server: from navigation to a board of 1,000 tasks
// painted, the page, its data and the task-list snapshot included.
test("a board of 1,000 tasks opens quickly from navigation, every card reachable by scrolling", async ({ page }) => {
  const server = new TestServer();
  await server.prepare();
  await server.start();
  try {
    const project = await registerProject(server);
    seedTasks(server, project, 1000, (i) => STATUSES[i % 5] as "todo");
    // Stamps (page time) when the board's socket opens and when its snapshot comes.
    await page.addInitScript(() => {
      const w = window as unknown as { __open: number; __snapshot: number };
      const Native = window.WebSocket;
      window.WebSocket = function (url: string | URL, protocols?: string | string[]) {
        const ws = new Native(url, protocols);
        if (String(url).includes("/api/tasks/stream/ws")) {
          w.__open = performance.now();
          ws.addEventListener("message", () => (w.__snapshot ??= performance.now()));
        }
        return ws;
      } as unknown as typeof WebSocket;
      Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
    });
    const timings: number[] = [];
    for (let run = 0; run < 5; run++) {
      await page.goto(`${server.url}/projects/${project}`);
      await page.waitForFunction(() =>
        [...document.querySelectorAll('[data-testid="column-count"]')].reduce((n, el) => n + Number(el.textContent), 0) === 1000);
      // Painted: a frame has been drawn since; the page's clock starts at navigation.
      timings.push(await page.evaluate(() => new Promise<number>((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now()), 0)))));
      const at = await page.evaluate(() => {
        const w = window as unknown as { __open: number; __snapshot: number };
        return { __open: w.__open, __snapshot: w.__snapshot };
      });
      console.log(`run ${run + 1}: socket opened at ${at.__open.toFixed(0)} ms, snapshot at ${at.__snapshot.toFixed(0)} ms, painted at ${timings[run]!.toFixed(0)} ms`);
    }
    timings.sort((a, b) => a - b);
    console.log(`board of 1,000 tasks from navigation: min ${timings[0]!.toFixed(0)} ms, median ${timings[2]!.toFixed(0)} ms, max ${timings[4]!.toFixed(0)} ms`);
    expect(timings[2]!).toBeLessThan(1500);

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
