import { test, expect, type Page } from "@playwright/test";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { fmt, needBrowserAndServer, stats } from "../e2e/common";
import { TestServer } from "../e2e/server";
import { registerProject } from "../e2e/fixtures/taskAgent";
import { seedTasks } from "../e2e/fixtures/board";
import { RUNS, served } from "./common";

needBrowserAndServer();

const STATUSES = ["todo", "inprogress", "inreview", "done", "cancelled"] as const;

/** Until the columns count 1,000 cards and a frame has been painted: the page's time since navigation. */
async function painted(page: Page): Promise<number> {
  await page.waitForFunction(
    () => [...document.querySelectorAll('[data-testid="column-count"]')].reduce((n, el) => n + Number(el.textContent), 0) === 1000,
    undefined,
    { timeout: 120_000 },
  );
  return page.evaluate(() => new Promise<number>((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now()), 0))));
}

// The reference: a page of no framework that reads the same task-list socket and
// writes the five columns of cards as HTML, waited for in the same way.
function staticBoard(projectId: string): string {
  return `<!doctype html><html><head><meta charset="utf-8"><title>board</title>
<style>body{font:14px sans-serif;margin:0}.cols{display:flex;gap:8px}.col{flex:1;height:90vh;overflow:auto}
.card{display:block;height:56px;margin:0 0 8px;padding:4px;border:1px solid #ccc;border-radius:4px;overflow:hidden}</style></head>
<body><div class="cols" id="cols"></div><script>
const statuses = ${JSON.stringify(STATUSES)};
const esc = (s) => String(s ?? "").replace(/[&<>"]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[c]);
const ws = new WebSocket("ws://" + location.host + "/api/tasks/stream/ws?project_id=${projectId}");
let tasks = null;
ws.onmessage = (e) => {
  const m = JSON.parse(e.data);
  for (const op of m.JsonPatch ?? []) {
    if (op.path === "/tasks") tasks = op.value;
    else if (tasks && op.path.startsWith("/tasks/")) tasks[op.path.slice(7)] = op.value;
  }
  if (!tasks) return;
  const by = Object.fromEntries(statuses.map((s) => [s, []]));
  for (const t of Object.values(tasks)) by[t.status]?.push(t);
  document.getElementById("cols").innerHTML = statuses.map((s) => {
    const cards = by[s].sort((a, b) => (a.created_at < b.created_at ? 1 : -1));
    return '<section class="col"><h2>' + s + ' <span data-testid="column-count">' + cards.length + '</span></h2>' +
      cards.map((t) => '<a class="card" href="/tasks/' + t.id + '"><b>' + esc(t.title) + '</b><p>' + esc(t.description) + '</p></a>').join("") + '</section>';
  }).join("");
};
</script></body></html>`;
}

test("the board of 1,000 tasks from navigation to painted, beside a static page that reads the same socket", async ({ page }) => {
  const server = new TestServer();
  await server.prepare();
  await server.start();
  try {
    const project = await registerProject(server);
    seedTasks(server, project, 1000, (i) => STATUSES[i % 5]!);
    const html = staticBoard(project);
    // The pages measured: the server's own, or builds of the page named in
    // ORVANTA_BENCH_WEB_DISTS ("label=dir,label=dir"), served in its stead.
    page.on("pageerror", (e) => console.log(`page error: ${e.message}`));
    const pages = served();
    const figures = new Map<string, number[]>([["static page", []]]);
    for (const p of pages) figures.set(p.label, []);
    // Interleaved, so that a machine that changes its load meanwhile weighs on every figure alike.
    for (let run = 0; run < RUNS; run++) {
      for (const p of pages) {
        await page.unrouteAll({ behavior: "ignoreErrors" });
        await page.route(`${server.url}/bench/static-board`, (route) => route.fulfill({ status: 200, contentType: "text/html", body: html }));
        if (p.dist) await serveDist(page, server.url, p.dist);
        await page.goto(`${server.url}/projects/${project}`);
        figures.get(p.label)!.push(await painted(page));
      }
      await page.goto(`${server.url}/bench/static-board`);
      figures.get("static page")!.push(await painted(page));
    }
    const reference = stats(figures.get("static page")!).median;
    for (const [label, xs] of figures) {
      console.log(`board of 1,000 tasks, ${label}: ${fmt(xs)}; ${(stats(xs).median / reference).toFixed(2)}x the static page at the median`);
    }
    expect(figures.get("static page")!.length).toBe(RUNS);
  } finally {
    await server.dispose();
  }
});

/** Serves the page's files from `dist` in place of the server's own; the API stays the server's. */
async function serveDist(page: Page, origin: string, dist: string) {
  const types: Record<string, string> = { ".js": "text/javascript", ".css": "text/css", ".html": "text/html", ".svg": "image/svg+xml", ".json": "application/json", ".woff2": "font/woff2" };
  await page.route(
    (url) => url.origin === origin && !url.pathname.startsWith("/api/") && !url.pathname.startsWith("/bench/"),
    (route) => {
      const url = new URL(route.request().url());
      let file = path.join(dist, decodeURIComponent(url.pathname));
      if (!existsSync(file) || url.pathname === "/" || !path.extname(file)) file = path.join(dist, "index.html");
      return route.fulfill({ status: 200, contentType: types[path.extname(file)] ?? "application/octet-stream", body: readFileSync(file) });
    },
  );
}
