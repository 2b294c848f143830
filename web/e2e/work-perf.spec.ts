import { test } from "@playwright/test";
import { existsSync } from "node:fs";
import { serverBinary } from "./server";
import { diffRuns, figures } from "./fixtures/work-perf";

const chromium = process.env.ORVANTA_CHROMIUM ?? "/usr/bin/chromium";
test.skip(!existsSync(chromium), `no Chromium at ${chromium}`);
test.skip(!existsSync(serverBinary), `no server binary at ${serverBinary}`);

// One pass each: how fast they go is bench/work.bench.ts's figure, not a test's.
const RUNS = 1;

test("a diff of a thousand files shows its whole tree and a 5,000-line file diff opens to its end", async ({ page }) => {
  test.setTimeout(240_000);
  const { answered } = await diffRuns(page, RUNS);
  figures("  of which the server's answer", answered);
});
