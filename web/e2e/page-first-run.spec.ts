import { test, expect } from "@playwright/test";
import { expectAccessible, needBrowserAndServer, openWindow } from "./common";
import { TestServer } from "./server";
import { call } from "./fixtures/work";

needBrowserAndServer();

test("onboarding says which of git and npx is missing, checks again, and asks whether the chosen agent is signed in", async ({ browser }) => {
  const server = new TestServer();
  await server.prepare();
  await server.start();
  try {
    for (const theme of ["LIGHT", "DARK"] as const) {
      const info = await call<{ config: Record<string, unknown> }>(server, "GET", "/api/info");
      await call(server, "PUT", "/api/config", { ...info.config, theme, disclaimer_acknowledged: true, onboarding_acknowledged: false });
      const page = await openWindow(browser, "about:blank");
      // A machine without npx, until the user has installed it: the first answer of the check says so.
      let npxMissing = theme === "LIGHT";
      await page.route("**/api/environment-checks/check-npx", (route) =>
        npxMissing ? route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ npx_installed: false }) }) : route.continue(),
      );
      await page.goto(server.url);
      await expect(page.locator("html")).toHaveAttribute("data-theme", theme.toLowerCase());
      const dialog = page.getByRole("dialog", { name: "Choose your tools" });
      await expect(dialog.getByTestId("first-run-git")).toContainText(/Installed \(git version [\d.]+/);
      if (theme === "LIGHT") {
        await expect(dialog.getByTestId("first-run-npx")).toContainText("Not installed");
        await expect(dialog.getByTestId("first-run-env-verdict")).toHaveText("npx is missing: install it, then check again.");
        await expectAccessible(page, "first run with npx missing (light)");
        npxMissing = false;
        await dialog.getByRole("button", { name: "Check again" }).click();
      }
      await expect(dialog.getByTestId("first-run-npx")).toContainText(/Installed \([\d.]+\)/);
      await expect(dialog.getByTestId("first-run-env-verdict")).toHaveText("git and npx are both present.");

      // An agent without a sign-in probe says so at once; nothing is started for it.
      await dialog.getByLabel("Coding agent").selectOption({ label: "Amp" });
      await expect(dialog.getByRole("heading", { name: "Is Amp signed in?" })).toBeVisible();
      await dialog.getByRole("button", { name: "Check sign-in" }).click();
      await expect(dialog.getByTestId("first-run-login")).toHaveText("No sign-in check for this agent");
      await expectAccessible(page, `first run checks (${theme.toLowerCase()})`);

      // The maker's own agent counts as installed and signed in: nothing is asked about it.
      const asked: string[] = [];
      page.on("request", (r) => {
        if (r.url().includes("/api/agent-setup/") && r.url().includes("KIV_CLI")) asked.push(r.url());
      });
      await dialog.getByLabel("Coding agent").selectOption({ label: "kivcli" });
      await expect(dialog.getByRole("heading", { name: "Is kivcli signed in?" })).toBeVisible();
      await expect(dialog.getByTestId("first-run-login")).toHaveText("Ready: no installation or sign-in check needed");
      await expect(dialog.getByRole("button", { name: "Check sign-in" })).toHaveCount(0);
      await expectAccessible(page, `first run with the maker's agent (${theme.toLowerCase()})`);
      expect(asked).toEqual([]);
      await page.context().close();
    }
  } finally {
    await server.dispose();
  }
});
