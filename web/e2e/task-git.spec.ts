import { test, expect } from "@playwright/test";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { expectAccessible, needBrowserAndServer, openWindow, shoot } from "./common";
import { TestServer } from "./server";
import { TaskGitHubStandIn } from "./fixtures/taskGitHub";
import { acknowledgeFirstRun, call, EDITING_AGENT, registerProject, runsEnded, startTask } from "./fixtures/work";

needBrowserAndServer();

const git = (cwd: string, ...args: string[]) => execFileSync("git", args, { cwd, encoding: "utf8" }).trim();

test("push and a pull request from the task page reach the code host's stand-in", async ({ browser }) => {
  const server = new TestServer({ fakeClaude: EDITING_AGENT });
  await server.prepare();
  // The project's remote names GitHub; git itself is sent to a local bare repository.
  const bare = path.join(server.root, "remote.git");
  execFileSync("git", ["init", "-q", "--bare", bare]);
  git(server.repo, "push", "-q", bare, "main");
  git(server.repo, "remote", "add", "origin", "https://github.com/octo/demo.git");
  const github = new TaskGitHubStandIn(bare);
  await github.start();
  server.extraEnv = { ...server.extraEnv, ...github.env() };
  await server.start();
  try {
    await acknowledgeFirstRun(server);
    const project = await registerProject(server);
    const { taskId, chatId } = await startTask(server, project.id, "Add a greeting");
    await runsEnded(server, chatId);

    const page = await openWindow(browser, `${server.url}/tasks/${taskId}`);
    await page.getByRole("tab", { name: "Changes" }).click();
    // Signed out, the page says how to sign in instead of offering what would fail.
    await expect(page.getByText("Sign in to GitHub in the settings to push and open pull requests.")).toBeVisible();
    await expect(page.getByRole("button", { name: "Push", exact: true })).toHaveCount(0);

    await call(server, "POST", "/api/auth/github/device/start");
    await expect.poll(() => call<string>(server, "POST", "/api/auth/github/device/poll"), { timeout: 20_000 }).toBe("SUCCESS");
    await page.reload();
    await page.getByRole("tab", { name: "Changes" }).click();

    const branch = await page.getByTestId("branch-status").locator("code").first().innerText();
    const chat = (await call<{ id: string; container_ref: string }[]>(server, "GET", `/api/chats?task_id=${taskId}`)).find((c) => c.id === chatId)!;
    const worktree = chat.container_ref;
    expect(github.requests.some((r) => r.startsWith("GET /repos/octo/demo/git/ref/heads/"))).toBe(false);

    await page.getByRole("button", { name: "Push", exact: true }).click();
    await expect(page.getByRole("status").filter({ hasText: "Pushed." })).toBeVisible();
    expect(git(server.root, "--git-dir", bare, "rev-parse", `refs/heads/${branch}`)).toBe(git(worktree, "rev-parse", "HEAD"));
    await shoot(page, "git-01-pushed");

    // One more commit after the push: opening the pull request pushes it first.
    execFileSync("/bin/sh", ["-c", "echo later >> README.md && git commit -qam later"], { cwd: worktree, env: server.env() });
    await page.getByRole("button", { name: "Create pull request" }).click();
    const dialog = page.getByRole("dialog", { name: "Create pull request" });
    await expect(dialog.getByLabel("Base branch")).toHaveValue("main");
    await dialog.getByLabel("Title").fill("Add a greeting");
    await dialog.getByLabel("Description").fill("The greeting, as asked.");
    await expectAccessible(page, "pull request dialog");
    await shoot(page, "git-02-pr-dialog");
    await dialog.getByRole("button", { name: "Create pull request" }).click();
    await expect(dialog).toHaveCount(0);

    const link = page.getByTestId("branch-status").getByRole("link", { name: "Pull request #1 (open)" });
    await expect(link).toBeVisible();
    await expect(link).toHaveAttribute("href", `${github.url}/octo/demo/pull/1`);
    expect(github.opened).toEqual([{ number: 1, title: "Add a greeting", head: branch, base: "main", body: "The greeting, as asked." }]);
    expect(git(server.root, "--git-dir", bare, "rev-parse", `refs/heads/${branch}`)).toBe(git(worktree, "rev-parse", "HEAD"));
    await shoot(page, "git-03-pr-open");
  } finally {
    await server.dispose();
    await github.stop();
  }
});
