import { defineConfig } from "@playwright/test";
import { existsSync } from "node:fs";

// Debian's chromium; Playwright downloads no browser of its own.
const chromium = process.env.ORVANTA_CHROMIUM ?? "/usr/bin/chromium";
if (!existsSync(chromium)) {
  console.log(`browser tests skipped: no Chromium at ${chromium} (scripts/setup installs Debian's chromium package)`);
}

export default defineConfig({
  testDir: "e2e",
  timeout: 90_000,
  expect: { timeout: 15_000 },
  workers: 1,
  reporter: [["list"]],
  outputDir: "test-results",
  use: {
    browserName: "chromium",
    viewport: { width: 1280, height: 800 },
    launchOptions: existsSync(chromium) ? { executablePath: chromium, args: ["--no-sandbox"] } : {},
  },
});
