import { test, expect, type Page } from "@playwright/test";
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { serverBinary, TestServer } from "./server";
import { acknowledgeFirstRun, registerProject, runsEnded, startTask } from "./fixtures/work";
import { BIG_FILE_COMMIT, BULK_AGENT } from "./fixtures/work-perf";

const chromium = process.env.ORVANTA_CHROMIUM ?? "/usr/bin/chromium";
test.skip(!existsSync(chromium), `no Chromium at ${chromium}`);
test.skip(!existsSync(serverBinary), `no server binary at ${serverBinary}`);

// One pass each: how fast they go is bench/work.bench.ts's figure, not a test's.
const RUNS = 1;

function figures(name: string, timings: number[]): number {
  const sorted = [...timings].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)]!;
  console.log(`${name}: min ${sorted[0]!.toFixed(0)} ms, median ${median.toFixed(0)} ms, max ${sorted[sorted.length - 1]!.toFixed(0)} ms`);
  return median;
}

/** Time from now in the page until the condition holds and a frame has been painted. */
async function paintedAfter(page: Page, start: number, condition: () => Promise<unknown>): Promise<number> {
  await condition();
  const end = await page.evaluate(() => new Promise<number>((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now()), 0))));
  return end - start;
}

/**
 * Clicks and gives the page's time of the click itself, so that the figure leaves
 * out the time the test driver spends finding the element.
 */
async function clickAt(page: Page, target: ReturnType<Page["getByRole"]>): Promise<number> {
  await page.evaluate(() => {
    document.addEventListener("click", () => ((window as unknown as { __clickAt: number }).__clickAt = performance.now()), { capture: true, once: true });
  });
  await target.click();
  return page.evaluate(() => (window as unknown as { __clickAt: number }).__clickAt);
}

test("a diff of a thousand files shows its whole tree and a 5,000-line file diff opens to its end", async ({ page }) => {
  test.setTimeout(240_000);
  const server = new TestServer({ fakeClaude: BULK_AGENT });
  await server.prepare();
  execFileSync("/bin/sh", ["-c", BIG_FILE_COMMIT], { cwd: server.repo, env: server.env() });
  await server.start();
  try {
    await acknowledgeFirstRun(server);
    const project = await registerProject(server);
    const { taskId, chatId } = await startTask(server, project.id, "Bulk change");
    await runsEnded(server, chatId, 120_000);

    // The stream as the server sends it, recorded once, so that the figure below
    // measures the page and not the server's diff.
    // The run's changes are committed just after it ends.
    let recorded = "";
    let fileCount = 0;
    await expect
      .poll(
        async () => {
          recorded = await (await fetch(`${server.url}/api/chats/${chatId}/diff`)).text();
          fileCount = recorded.split(/^event: ?json_patch$/m).length - 1;
          return fileCount;
        },
        { timeout: 60_000 },
      )
      .toBeGreaterThanOrEqual(1001);
    await page.route(`**/api/chats/${chatId}/diff`, (route) =>
      route.fulfill({ status: 200, headers: { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" }, body: recorded }),
    );

    await page.goto(`${server.url}/tasks/${taskId}`);
    await page.getByRole("tab", { name: "Changes" }).click();
    const summary = page.getByTestId("diff-summary");
    await expect(summary).toHaveText(new RegExp(`^${fileCount} files`));

    const tree: number[] = [];
    for (let run = 0; run < RUNS; run++) {
      await page.getByRole("button", { name: "Uncommitted" }).click();
      await expect(summary).toHaveText(/^0 files/);
      const start = await clickAt(page, page.getByRole("button", { name: "Branch changes" }));
      tree.push(
        await paintedAfter(page, start, async () => {
          await expect(summary).toHaveText(new RegExp(`^${fileCount} files`));
          await expect(page.getByTestId("tree-file").first()).toBeVisible();
        }),
      );
    }
    figures(`tree of ${fileCount} files (stream served from memory)`, tree);

    // The same against the server, which computes the diff each time.
    await page.unroute(`**/api/chats/${chatId}/diff`);
    const live: number[] = [];
    for (let run = 0; run < RUNS; run++) {
      const loads = Number(await summary.getAttribute("data-loads"));
      const start = await clickAt(page, page.getByRole("button", { name: "Refresh" }));
      live.push(
        await paintedAfter(page, start, async () => {
          await expect(summary).toHaveAttribute("data-loads", String(loads + 1));
          await expect(summary).toHaveText(new RegExp(`^${fileCount} files`));
        }),
      );
    }
    figures(`tree of ${fileCount} files (from the server, its diff included)`, live);

    // big.txt was too large for the stream: open its full diff, 5,000 lines a side.
    // Folded, the thousand generated files make room for it in the tree.
    await page.getByRole("button", { name: /^src\// }).click();
    const big = page.getByTestId("tree-file").filter({ hasText: "big.txt" });
    const other = page.getByTestId("tree-file").filter({ hasText: "plan.md" });
    await big.click();
    await expect(page.getByTestId("diff-placeholder")).toBeVisible();
    const open: number[] = [];
    const answered: number[] = [];
    for (let run = 0; run < RUNS; run++) {
      await other.click();
      await big.click();
      const start = await clickAt(page, page.getByRole("button", { name: "Show the diff" }));
      open.push(
        await paintedAfter(page, start, async () => {
          await expect(page.getByTestId("diff-lines").locator(".diff-row.add").first()).toBeVisible();
        }),
      );
      const fetched = await page.evaluate(() => {
        const entries = performance.getEntriesByType("resource").filter((e) => e.name.includes("/file-diff?"));
        return (entries[entries.length - 1] as PerformanceResourceTiming).responseEnd;
      });
      answered.push(fetched - start);
    }
    const lines = Number(await page.getByTestId("diff-lines").getAttribute("data-rows"));
    expect(lines).toBeGreaterThan(1000);
    figures(`5,000-line file diff, ${lines} rows (its fetch included)`, open);
    figures("  of which the server's answer", answered);
    // Jump to the end of the long diff: its last rows render.
    await page.getByTestId("diff-lines").evaluate((el) => (el.scrollTop = el.scrollHeight));
    await expect(page.getByTestId("diff-lines")).toContainText("rewritten line 5000");

  } finally {
    await server.dispose();
  }
});
