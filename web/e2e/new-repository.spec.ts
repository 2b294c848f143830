import { test, expect } from "@playwright/test";
import { existsSync } from "node:fs";
import path from "node:path";
import { holdsFor, needBrowserAndServer } from "./common";
import { TestServer } from "./server";
import { acknowledgeFirstRun, call } from "./fixtures/work";

needBrowserAndServer();

// "Create a new repository" suggests a free folder from the name, but only until the
// user names a folder themselves: a name typed after the path leaves the path alone.
test("a new repository goes to the path the user typed, whatever name comes after it", async ({ page }) => {
  const server = new TestServer();
  await server.prepare();
  await server.start();
  try {
    await acknowledgeFirstRun(server);
    const chosen = path.join(server.root, "home", "chosen", "my-own-place");
    await page.goto(`${server.url}/projects`);
    await page.getByRole("button", { name: "Add project" }).click();
    const form = page.getByRole("dialog", { name: "Add project" });
    await form.getByLabel("Create a new repository").check();
    const pathBox = form.getByLabel("Repository path");
    await pathBox.fill(chosen);
    // Typed slowly, so that every pause gives the suggestion its chance.
    await form.getByLabel("Name").pressSequentially("my-app", { delay: 120 });
    const suggested = await call<{ path: string }>(server, "GET", "/api/projects/suggest-path?baseName=my-app");
    expect(suggested.path).not.toBe(chosen);
    // Well past the suggestion's pause and its answer: the typed path stays.
    await holdsFor(1500, async () => expect(await pathBox.inputValue()).toBe(chosen));
    await form.getByRole("button", { name: /^(Create|Register)/ }).click();
    await expect(form).toHaveCount(0);

    const projects = await call<{ name: string; git_repo_path: string }[]>(server, "GET", "/api/projects");
    expect(projects.map((p) => [p.name, p.git_repo_path])).toEqual([["my-app", chosen]]);
    expect(existsSync(path.join(chosen, ".git")), "a repository at the typed path").toBe(true);
    expect(existsSync(suggested.path), "nothing at the suggested path").toBe(false);
  } finally {
    await server.dispose();
  }
});
