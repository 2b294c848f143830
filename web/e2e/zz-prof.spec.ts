import { test, expect } from "@playwright/test";
import { writeFileSync } from "node:fs";
import { agentServer, registerProject, startTask } from "./fixtures/taskAgent";
import { stampLastEntry, standIn } from "./fixtures/taskLog";

type Node = { id: number; callFrame: { functionName: string; url: string; lineNumber: number }; hitCount: number; children?: number[] };
function summarize(profile: { nodes: Node[]; samples: number[]; timeDeltas: number[] }, label: string) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map<number, number>();
  profile.samples.forEach((id, i) => self.set(id, (self.get(id) ?? 0) + (profile.timeDeltas[i] ?? 0)));
  const agg = new Map<string, number>();
  for (const [id, t] of self) {
    const n = byId.get(id)!;
    const k = `${n.callFrame.functionName || "(anon)"} ${n.callFrame.url.split("/").pop()}:${n.callFrame.lineNumber}`;
    agg.set(k, (agg.get(k) ?? 0) + t);
  }
  const top = [...agg].sort((a, b) => b[1] - a[1]).slice(0, 25);
  console.log(`--- ${label}`);
  for (const [k, t] of top) console.log(`${(t / 1000).toFixed(1)} ms  ${k}`);
}

test("profile", async ({ page }) => {
  test.setTimeout(240_000);
  const { server } = agentServer("none");
  await server.prepare();
  await server.start();
  try {
    const projectId = await registerProject(server);
    const { taskId, chatId } = await startTask(server, projectId, "A long session");
    await expect.poll(async () => ((await (await fetch(`${server.url}/api/execution-processes?chat_id=${chatId}`)).json()).data as { status: string }[]).map((p) => p.status).join(",")).toBe("completed");
    await page.addInitScript(standIn);
    await page.addInitScript(stampLastEntry);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.setSamplingInterval", { interval: 100 });
    await page.goto(`${server.url}/tasks/${taskId}`);
    await page.waitForFunction(() => (window as unknown as { __first: number | null }).__first !== null);
    await cdp.send("Profiler.start");
    await page.waitForFunction(() => (window as unknown as { __shown: number | null }).__shown !== null);
    const open = await cdp.send("Profiler.stop");
    summarize(open.profile as never, "open");
    await page.evaluate(() => ((window as unknown as { __long: number[] }).__long = []));
    const events: { name: string; ph: string; ts: number; dur?: number; tid: number; cat: string }[] = [];
    cdp.on("Tracing.dataCollected", (d: { value: typeof events }) => events.push(...d.value));
    const done = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
    await cdp.send("Tracing.start", { categories: "devtools.timeline,disabled-by-default-devtools.timeline", transferMode: "ReportEvents" });
    await page.evaluate(async () => {
      const el = document.querySelector('[data-testid="conversation"]') as HTMLElement;
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      const w = window as unknown as { __at: string[] };
      w.__at = [];
      for (let i = 0; i < 300 && el.scrollTop > 0; i++) {
        const t = performance.now();
        el.scrollTop = Math.max(0, el.scrollTop - el.clientHeight);
        await frame();
        const d = performance.now() - t;
        if (d > 40) w.__at.push(`step ${i}: ${d.toFixed(0)} ms`);
      }
      for (let i = 0; i < 10 && el.scrollTop > 0; i++) {
        el.scrollTop = 0;
        await frame();
      }
    });
    await cdp.send("Tracing.end");
    await done;
    const tasks = events.filter((e) => e.name === "RunTask" && (e.dur ?? 0) > 40_000);
    console.log(`long RunTasks: ${tasks.length}`);
    for (const t of tasks.slice(0, 6)) {
      const inner = events.filter((e) => e.tid === t.tid && e.ts >= t.ts && e.ts + (e.dur ?? 0) <= t.ts + t.dur! && e !== t && e.ph === "X");
      const agg = new Map<string, number>();
      for (const e of inner) agg.set(e.name, (agg.get(e.name) ?? 0) + (e.dur ?? 0));
      console.log(`task ${(t.dur! / 1000).toFixed(0)} ms: ` + [...agg].sort((x, y) => y[1] - x[1]).slice(0, 12).map(([k, v]) => `${k} ${(v / 1000).toFixed(1)}`).join(", "));
    }
    await cdp.send("Profiler.start");
    const scroll = await cdp.send("Profiler.stop");
    summarize(scroll.profile as never, "scroll");
    console.log(await page.evaluate(() => JSON.stringify({ long: (window as unknown as { __long: number[] }).__long, at: (window as unknown as { __at: string[] }).__at })));
    writeFileSync("/tmp/web-scroll.cpuprofile", JSON.stringify(scroll.profile));
  } finally {
    await server.dispose();
  }
});
