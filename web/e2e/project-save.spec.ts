import { test, expect } from "@playwright/test";
import { needBrowserAndServer, openWindow } from "./common";
import { registerProject } from "./fixtures/taskAgent";
import { call } from "./fixtures/work";
import { TestServer } from "./server";

needBrowserAndServer();

type Project = Record<string, string | null> & { id: string; name: string; git_repo_path: string };

test("saving one field of a project keeps the settings the form does not show", async ({ browser }) => {
  const server = new TestServer();
  await server.prepare();
  await server.start();
  try {
    const projectId = await registerProject(server);
    const before = await call<Project>(server, "GET", `/api/projects/${projectId}`);
    // Settings another client set; the update writes every setting from its body.
    const settings = {
      setup_script: null,
      dev_script: null,
      cleanup_script: null,
      copy_files: null,
      rule_folders: before.rule_folders,
      always_included_rules: "CLAUDE.md,\nteam/RULES.md",
      workflows_folder: ".team/workflows",
    };
    await call(server, "PUT", `/api/projects/${projectId}`, { name: before.name, git_repo_path: before.git_repo_path, ...settings });

    const page = await openWindow(browser, `${server.url}/`);
    await page.getByRole("button", { name: "Edit", exact: true }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByLabel("Setup script").fill("npm ci");
    await dialog.getByRole("button", { name: "Save", exact: true }).click();
    await expect(dialog).toHaveCount(0);

    const after = await call<Project>(server, "GET", `/api/projects/${projectId}`);
    expect(after.setup_script).toBe("npm ci");
    expect({ always: after.always_included_rules, workflows: after.workflows_folder, rules: after.rule_folders }).toEqual({
      always: settings.always_included_rules,
      workflows: settings.workflows_folder,
      rules: before.rule_folders,
    });
  } finally {
    await server.dispose();
  }
});
