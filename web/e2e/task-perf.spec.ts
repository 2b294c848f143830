import { test, expect } from "@playwright/test";
import { existsSync } from "node:fs";
import { serverBinary, TestServer } from "./server";
import { fmt, shoot, stats } from "./common";
import { CLAUDE_HANDSHAKE, registerProject, startTask } from "./fixtures/taskAgent";
import { stampLastEntry, standInConversation } from "./fixtures/taskLog";

const chromium = process.env.ORVANTA_CHROMIUM ?? "/usr/bin/chromium";
test.skip(!existsSync(chromium), `no Chromium at ${chromium}`);
test.skip(!existsSync(serverBinary), `no server binary at ${serverBinary}`);

// One pass each: how fast they go is bench/conversation.bench.ts's figure, not a test's.
const RUNS = 1;


test("a 10,000-entry conversation opens at its end, scrolls to its top and back, and follows a stream of 1,000 more", async ({ page }) => {
  test.setTimeout(240_000);
  const { server, taskId } = await standInConversation(page);
  try {
    await page.addInitScript(stampLastEntry);

    const open: number[] = [];
    const longest: number[] = [];
    const lag: number[] = [];
    for (let run = 0; run < RUNS; run++) {
      await page.goto(`${server.url}/tasks/${taskId}`);
      const c = page.getByTestId("conversation");
      await expect(c.getByText("The last entry.")).toBeVisible({ timeout: 60_000 });
      await page.waitForFunction(() => (window as unknown as { __shown: number | null }).__shown !== null);
      open.push(await page.evaluate(() => {
        const w = window as unknown as { __first: number; __shown: number };
        return w.__shown - w.__first;
      }));
      const delivered = await page.evaluate(() => {
        const w = window as unknown as { __first: number; __delivered: number };
        return w.__delivered - w.__first;
      });
      console.log(`run ${run + 1}: opened in ${open[run]!.toFixed(0)} ms (the replay's frames alone took ${delivered.toFixed(0)} ms)`);


      // A fast fling upwards: a screen per frame for 300 frames (some 3,000 rows), then straight to the top.
      await page.evaluate(() => ((window as unknown as { __long: number[] }).__long = []));
      await page.evaluate(async () => {
        const el = document.querySelector('[data-testid="conversation"]') as HTMLElement;
        const frame = () => new Promise((r) => requestAnimationFrame(r));
        for (let i = 0; i < 300 && el.scrollTop > 0; i++) {
          el.scrollTop = Math.max(0, el.scrollTop - el.clientHeight);
          await frame();
        }
        for (let i = 0; i < 10 && el.scrollTop > 0; i++) {
          el.scrollTop = 0;
          await frame();
        }
      });
      await expect(c.getByText("Message 0: some")).toBeVisible();
      if (run === 0) await shoot(page, "conversation-top");
      longest.push(await page.evaluate(() => Math.max(0, ...(window as unknown as { __long: number[] }).__long)));
      // Away from the end the view stays put and offers the way back.
      await page.getByTestId("jump-latest").click();
      await expect(c.getByText("The last entry.")).toBeVisible();
      await expect(page.getByTestId("jump-latest")).toHaveCount(0);

      // 1,000 new entries at 200 a second, while the view follows the end:
      // sampled every frame, how long the oldest entry sent but not yet on
      // screen has been waiting.
      await page.evaluate(async () => {
        const w = window as unknown as { __lag: number; __sentAt: number[]; __stream(count: number, perSecond: number): Promise<void> };
        w.__lag = 0;
        let stop = false;
        const tick = () => {
          const rows = document.querySelectorAll('[data-testid="conversation"] .row-slot');
          const m = /live (\d+) at/.exec(rows[rows.length - 1]?.textContent ?? "");
          const shown = m ? Number(m[1]) : -1;
          const waiting = w.__sentAt[shown + 1];
          if (waiting !== undefined) w.__lag = Math.max(w.__lag, Date.now() - waiting);
          if (!stop) requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
        await w.__stream(1000, 200);
        await new Promise((r) => setTimeout(r, 300));
        stop = true;
      });
      await expect(c.getByText(/^live 999 at/)).toBeVisible();
      if (run === 0) await shoot(page, "conversation-streamed");
      lag.push(await page.evaluate(() => (window as unknown as { __lag: number }).__lag));
    }
    console.log(`10,000-entry conversation opens: ${fmt(open)} (first frame to the painted last entry)`);
    console.log(`longest task while scrolling it from end to top: ${fmt(longest)}`);
    console.log(`longest wait of an entry for the screen during a 200 patches/s stream: ${fmt(lag)}`);
  } finally {
    await server.dispose();
  }
});

// Runs in the page before the application: stamps (page time) when the
// normalized-log socket is opened and when its first and last frames come.
function stampLogSocket() {
  const w = window as unknown as { __socket: number; __first: number; __last: number; __long: { at: number; ms: number }[] };
  w.__long = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) w.__long.push({ at: e.startTime, ms: e.duration });
  }).observe({ type: "longtask", buffered: true });
  const Native = window.WebSocket;
  window.WebSocket = function (url: string | URL, protocols?: string | string[]) {
    const ws = new Native(url, protocols);
    if (String(url).includes("normalized-logs")) {
      w.__socket = performance.now();
      ws.addEventListener("message", () => {
        w.__first ??= performance.now();
        w.__last = performance.now();
      });
    }
    return ws;
  } as unknown as typeof WebSocket;
  Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
}

// Claude Code saying 10,000 things in one turn, as fast as it can.
const CHATTY_AGENT = String.raw`#!/bin/bash
${CLAUDE_HANDSHAKE}s=fake-session
printf '{"type":"system","subtype":"init","session_id":"%s","cwd":"%s","tools":[],"model":"fake"}\n' "$s" "$PWD"
for i in $(seq 0 9998); do
  printf '{"type":"assistant","message":{"id":"m%s","type":"message","role":"assistant","model":"fake","content":[{"type":"text","text":"Message %s: some **markdown**."}]},"session_id":"%s"}\n' "$i" "$i" "$s"
done
printf '{"type":"assistant","message":{"id":"mlast","type":"message","role":"assistant","model":"fake","content":[{"type":"text","text":"The last entry."}]},"session_id":"%s"}\n' "$s"
printf '{"type":"result","subtype":"success","is_error":false,"duration_ms":5,"num_turns":1,"result":"done","session_id":"%s"}\n' "$s"
`;

test("a 10,000-entry conversation replayed by the server itself", async ({ page }) => {
  test.setTimeout(240_000);
  const server = new TestServer({ fakeClaude: CHATTY_AGENT });
  await server.prepare();
  await server.start();
  try {
    const projectId = await registerProject(server);
    const { taskId, chatId } = await startTask(server, projectId, "A chatty session");
    let processId = "";
    await expect
      .poll(
        async () => {
          const r = (await (await fetch(`${server.url}/api/execution-processes?chat_id=${chatId}`)).json()) as { data: { id: string; status: string; run_reason: string }[] };
          processId = r.data.find((p) => p.run_reason === "codingagent")?.id ?? "";
          return r.data.map((p) => p.status).join(",");
        },
        { timeout: 120_000 },
      )
      .toBe("completed");

    // The socket on its own, in the browser: how fast the server replays the stored history.
    await page.goto(`${server.url}/`);
    const replay: number[] = [];
    let frames = 0;
    for (let run = 0; run < RUNS; run++) {
      const { ms, n } = await page.evaluate(
        (url) =>
          new Promise<{ ms: number; n: number }>((resolve, reject) => {
            const started = performance.now();
            const ws = new WebSocket(url);
            let n = 0;
            ws.onmessage = (e) => {
              n++;
              if (String(e.data).includes('"finished"')) {
                ws.close();
                resolve({ ms: performance.now() - started, n });
              }
            };
            ws.onerror = () => reject(new Error("socket failed"));
          }),
        `${server.url.replace("http", "ws")}/api/execution-processes/${processId}/normalized-logs/ws`,
      );
      replay.push(ms);
      frames = n;
    }
    console.log(`server replay of ${frames} frames: ${fmt(replay)}; ${((frames / stats(replay).median) * 1000).toFixed(0)} frames/s at the median`);

    // The same conversation in one piece, as the page reads an ended turn.
    const whole: number[] = [];
    let messages = 0;
    for (let run = 0; run < RUNS; run++) {
      const { ms, n } = await page.evaluate(async (url) => {
        const started = performance.now();
        const answer = (await (await fetch(url)).json()) as { data: unknown[] };
        return { ms: performance.now() - started, n: answer.data.length };
      }, `${server.url}/api/execution-processes/${processId}/normalized-logs`);
      whole.push(ms);
      messages = n;
    }
    console.log(`server answer of the ${messages} messages in one piece, read and parsed: ${fmt(whole)}`);
    expect(messages).toBe(frames);

    // The page: from navigation to the last entry on screen. The ended turn is
    // read in one piece; its request's phases come from the resource timing.
    await page.addInitScript(stampLastEntry);
    await page.addInitScript(stampLogSocket);
    const open: number[] = [];
    const applyLongest: number[] = [];
    for (let run = 0; run < RUNS; run++) {
      await page.goto(`${server.url}/tasks/${taskId}`);
      await expect(page.getByTestId("conversation").getByText("The last entry.")).toBeVisible({ timeout: 60_000 });
      await expect(page.getByTestId("jump-latest")).toHaveCount(0);
      await page.waitForFunction(() => (window as unknown as { __shown: number | null }).__shown !== null);
      const t = await page.evaluate(() => {
        const w = window as unknown as { __shown: number; __socket?: number; __first?: number; __last?: number; __long: { at: number; ms: number }[] };
        const read = performance.getEntriesByType("resource").find((e) => e.name.endsWith("/normalized-logs")) as PerformanceResourceTiming | undefined;
        // The conversation's data begins with the answer's first byte, or the socket's first frame.
        const from = read ? read.responseStart : (w.__first ?? 0);
        // Long tasks from then on: applying and showing the conversation.
        const applying = w.__long.filter((l) => l.at + l.ms >= from).map((l) => l.ms);
        return {
          shown: w.__shown,
          phases: read
            ? `asked at ${read.startTime.toFixed(0)} ms, first byte at ${read.responseStart.toFixed(0)} ms, answer complete at ${read.responseEnd.toFixed(0)} ms`
            : `socket opened at ${(w.__socket ?? 0).toFixed(0)} ms, first frame at ${(w.__first ?? 0).toFixed(0)} ms, last at ${(w.__last ?? 0).toFixed(0)} ms`,
          longest: Math.max(0, ...applying),
        };
      });
      open.push(t.shown);
      applyLongest.push(t.longest);
      console.log(`run ${run + 1}: ${t.phases}, last entry painted at ${t.shown.toFixed(0)} ms; longest task from the data on ${t.longest.toFixed(0)} ms`);
    }
    console.log(`the page opens the server's 10,000-entry conversation (navigation start to the painted last entry): ${fmt(open)}`);
    console.log(`longest task while the page applies and shows the server's replay: ${fmt(applyLongest)}`);
  } finally {
    await server.dispose();
  }
});
