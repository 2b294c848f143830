import { test } from "@playwright/test";
import { existsSync } from "node:fs";
import { serverBinary } from "./server";
import { fmt } from "./common";
import { serverConversationRuns, standInConversationRuns } from "./fixtures/conversationPerf";

const chromium = process.env.ORVANTA_CHROMIUM ?? "/usr/bin/chromium";
test.skip(!existsSync(chromium), `no Chromium at ${chromium}`);
test.skip(!existsSync(serverBinary), `no server binary at ${serverBinary}`);

// One pass each: how fast they go is bench/conversation.bench.ts's figure, not a test's.
const RUNS = 1;

test("a 10,000-entry conversation opens at its end, scrolls to its top and back, and follows a stream of 1,000 more", async ({ page }) => {
  test.setTimeout(240_000);
  const { open, longest, lag } = await standInConversationRuns(page, RUNS);
  console.log(`10,000-entry conversation opens: ${fmt(open)} (first frame to the painted last entry)`);
  console.log(`longest task while scrolling it from end to top: ${fmt(longest)}`);
  console.log(`longest wait of an entry for the screen during a 200 patches/s stream: ${fmt(lag)}`);
});

test("a 10,000-entry conversation replayed by the server itself", async ({ page }) => {
  test.setTimeout(240_000);
  await serverConversationRuns(page, RUNS);
});
