import { defineConfig } from "@playwright/test";
import { existsSync } from "node:fs";

// The page's speed figures, each beside a reference measured in the same run. They
// print figures and pass whatever they measure: `scripts/bench browser` runs them,
// CTest does not.
const chromium = process.env.ORVANTA_CHROMIUM ?? "/usr/bin/chromium";

export default defineConfig({
  testDir: ".",
  testMatch: "*.bench.ts",
  timeout: 900_000,
  expect: { timeout: 120_000 },
  workers: 1,
  reporter: [["list"]],
  outputDir: "../../build/bench/web-results",
  use: {
    // A page served by the bench in the server's stead counts as coming from nowhere
    // near the server: Chromium would block its requests to the loopback server.
    browserName: "chromium",
    viewport: { width: 1280, height: 800 },
    launchOptions: existsSync(chromium) ? { executablePath: chromium, args: ["--no-sandbox", "--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests,PrivateNetworkAccessChecks"] } : {},
  },
});
