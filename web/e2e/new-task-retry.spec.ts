import { test, expect } from "@playwright/test";
import { expectAccessible, needBrowserAndServer, openWindow } from "./common";
import { addVariant, agentServer, registerProject } from "./fixtures/taskAgent";
import { call } from "./fixtures/work";
import { setTheme, THEMES } from "./fixtures/themes";

needBrowserAndServer();

type Listed = { title: string; default_executor_profile_id: { executor: string; variant?: string | null } | null };

test("a failed second post keeps the first task, says so, and a retry makes only the one left", async ({ browser }) => {
  const { server } = agentServer("none");
  await server.prepare();
  addVariant(server);
  await server.start();
  try {
    const projectId = await registerProject(server);
    for (const theme of THEMES) {
      await setTheme(server, theme);
      const title = `Twice in ${theme}`;
      const page = await openWindow(browser, `${server.url}/projects/${projectId}`);
      let posts = 0;
      await page.route("**/api/tasks/create-and-start-chat", async (route) => {
        if (++posts === 2) return route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ success: false, data: null, error_data: null, message: "Internal Server Error" }) });
        return route.continue();
      });
      await page.getByRole("button", { name: "New task" }).click();
      const dialog = page.getByRole("dialog", { name: "New task" });
      await dialog.getByLabel("Title").fill(title);

      // The same configuration twice is one task: no hint of two.
      await dialog.getByRole("button", { name: "Add another agent" }).click();
      await expect(dialog.getByLabel("Agent 2")).toBeFocused();
      await expect(dialog.getByText(/One task is made for each/)).toHaveCount(0);
      await dialog.getByLabel("Variant 2").selectOption({ label: "Second" });
      await expect(dialog.getByText("One task is made for each of the 2 agents.")).toBeVisible();

      await dialog.getByRole("button", { name: "Create and start" }).click();
      await expect(dialog.getByTestId("tasks-made")).toHaveText("1 of 2 tasks made (Claude Code). Press again to make the rest; the tasks made stay.");
      await expect(dialog.getByRole("alert")).toBeVisible();
      await expectAccessible(page, `new task, one of two made (${theme.toLowerCase()})`);

      await dialog.getByRole("button", { name: "Create and start" }).click();
      await expect(dialog).toHaveCount(0);
      await expect(page).toHaveURL(/\/tasks\/[^/?]+\?chat=[^&]+$/);
      expect(posts).toBe(3);

      const made = (await call<Listed[]>(server, "GET", `/api/tasks?project_id=${projectId}`)).filter((t) => t.title === title);
      const profiles = made.map((t) => `${t.default_executor_profile_id?.executor}/${t.default_executor_profile_id?.variant ?? ""}`);
      expect(profiles.sort()).toEqual(["CLAUDE_CODE/", "CLAUDE_CODE/SECOND"]);
      await page.context().close();
    }
  } finally {
    await server.dispose();
  }
});
