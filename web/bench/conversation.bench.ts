import { test } from "@playwright/test";
import { existsSync } from "node:fs";
import { serverBinary } from "../e2e/server";
import { fmt, stats } from "../e2e/common";
import { serverConversationRuns, standInConversationRuns } from "../e2e/fixtures/conversationPerf";
import { RUNS } from "./common";

const chromium = process.env.ORVANTA_CHROMIUM ?? "/usr/bin/chromium";
test.skip(!existsSync(chromium), `no Chromium at ${chromium}`);
test.skip(!existsSync(serverBinary), `no server binary at ${serverBinary}`);

test("a 10,000-entry conversation: its opening beside the delivery of its frames, its scroll and a 200 patches/s stream", async ({ page }) => {
  test.setTimeout(240_000);
  const { open, delivery, longest, lag } = await standInConversationRuns(page, RUNS);
  console.log(`10,000-entry conversation opens: ${fmt(open)} (first frame to the painted last entry); ${(stats(open).median / stats(delivery).median).toFixed(2)}x its reference at the median`);
  console.log(`  reference, the same frames delivered to the page: ${fmt(delivery)}`);
  console.log(`longest task while scrolling it from end to top: ${fmt(longest)}`);
  console.log(`longest wait of an entry for the screen during a 200 patches/s stream: ${fmt(lag)}`);
});

test("a 10,000-entry conversation replayed by the server itself", async ({ page }) => {
  test.setTimeout(240_000);
  await serverConversationRuns(page, RUNS);
});
