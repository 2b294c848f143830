import { test } from "@playwright/test";
import { existsSync } from "node:fs";
import { serverBinary } from "../e2e/server";
import { diffRuns, figures } from "../e2e/fixtures/work-perf";
import { RUNS } from "./common";

const chromium = process.env.ORVANTA_CHROMIUM ?? "/usr/bin/chromium";
test.skip(!existsSync(chromium), `no Chromium at ${chromium}`);
test.skip(!existsSync(serverBinary), `no server binary at ${serverBinary}`);

test("a diff of a thousand files: its tree, from memory and from the server, and a 5,000-line file diff beside its fetch", async ({ page }) => {
  test.setTimeout(240_000);
  const { treeMedian, openMedian, answered } = await diffRuns(page, RUNS);
  // The tree's reference is the same tree from the server (its diff included);
  // the file diff's is the server's answer to its fetch.
  console.log(`5,000-line file diff against its answer, medians: ${(openMedian / figures("  reference, the server's answer", answered)).toFixed(2)}x; tree from memory ${treeMedian.toFixed(0)} ms`);
});
