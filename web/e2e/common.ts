import { test, expect, type Browser, type Page } from "@playwright/test";
import AxeBuilder from "@axe-core/playwright";
import { existsSync } from "node:fs";
import { serverBinary } from "./server";

/** Skips the file's tests on a machine without Debian's chromium or without a built server. */
export function needBrowserAndServer() {
  const chromium = process.env.ORVANTA_CHROMIUM ?? "/usr/bin/chromium";
  test.skip(!existsSync(chromium), `no Chromium at ${chromium} (scripts/setup installs Debian's chromium)`);
  test.skip(!existsSync(serverBinary), `no server binary at ${serverBinary} (build it, or set ORVANTA_BIN)`);
}

/** No serious or critical axe violation on the page as it stands. */
export async function expectAccessible(page: Page, view: string) {
  const result = await new AxeBuilder({ page }).analyze();
  const bad = result.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
  expect(bad.map((v) => `${view}: ${v.id} (${v.impact}) ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`)).toEqual([]);
}

/** A full-page screenshot in the test's output folder. */
export async function shoot(page: Page, name: string) {
  await page.screenshot({ path: test.info().outputPath(`${name}.png`), fullPage: true });
}

/** A page of its own (own cookies and storage), as a second browser window would be. */
export async function openWindow(browser: Browser, url: string, viewport = { width: 1280, height: 800 }) {
  const context = await browser.newContext({ viewport, locale: "en-US" });
  const page = await context.newPage();
  await page.goto(url);
  return page;
}

/** Minimum, median and maximum of timings. */
export const stats = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return { min: s[0]!, median: s[Math.floor(s.length / 2)]!, max: s[s.length - 1]! };
};

/** Timings in milliseconds as "min …, median …, max …". */
export const fmt = (xs: number[]) => {
  const { min, median, max } = stats(xs);
  return `min ${min.toFixed(0)} ms, median ${median.toFixed(0)} ms, max ${max.toFixed(0)} ms`;
};

/**
 * For a check that something does NOT happen, where nothing later would show that
 * it had: runs `check` (assertions that throw) every `everyMs` for `windowMs`, and
 * fails at the first run that throws. The window is the case's own bound, named at
 * the call with what happens meanwhile; a check that something does happen waits
 * for it instead (`expect.poll`, `toHaveText`).
 */
export async function holdsFor(windowMs: number, check: () => void | Promise<void>, everyMs = 100): Promise<void> {
  const until = Date.now() + windowMs;
  for (;;) {
    await check();
    if (Date.now() >= until) return;
    await new Promise((resolve) => setTimeout(resolve, everyMs));
  }
}
