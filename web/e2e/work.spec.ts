import { test, expect, type Page } from "@playwright/test";
import { expectAccessible, needBrowserAndServer, openWindow, shoot } from "./common";
import { execFileSync } from "node:child_process";
import { TestServer } from "./server";
import { acknowledgeFirstRun, EDITING_AGENT, registerProject, runsEnded, startTask } from "./fixtures/work";

needBrowserAndServer();

const tab = (page: Page, name: string) => page.getByRole("tab", { name });

/** The terminal's screen, one text per row, spaces as spaces. */
async function screenLines(page: Page): Promise<string[]> {
  const rows = await page.locator(".xterm-rows > div").allTextContents();
  return rows.map((r) => r.replace(/\u00a0/g, " ").trimEnd());
}

const git = (repo: string, ...args: string[]) => execFileSync("git", ["-C", repo, ...args], { encoding: "utf8" }).trim();

test("a task's diff, its squash merge, its runs with their logs and dev server, and its terminal", async ({ browser }) => {
  const server = new TestServer({ fakeClaude: EDITING_AGENT });
  await server.prepare();
  await server.start();
  try {
    await acknowledgeFirstRun(server);
    const project = await registerProject(server, { dev_script: "printf '\\033[32mdev server ready\\033[0m\\n'; exec sleep 120" });
    const { taskId, chatId } = await startTask(server, project.id, "Add a greeting");
    await runsEnded(server, chatId);

    const page = await openWindow(browser, `${server.url}/tasks/${taskId}`);
    await tab(page, "Changes").click();

    // The diff tab shows the agent's change as a tree and as lines.
    const files = page.getByTestId("tree-file");
    await expect(files.filter({ hasText: "greeting.txt" })).toBeVisible();
    await expect(files.filter({ hasText: "README.md" })).toBeVisible();
    // Besides the agent's three files the branch holds the task's plan.
    await expect(page.getByTestId("diff-summary")).toHaveText(/^4 files, \+\d+ −0$/);
    await files.filter({ hasText: "logo.bin" }).click();
    await expect(page.getByTestId("diff-placeholder")).toContainText("Binary file");
    await expect(files.filter({ hasText: "README.md" })).toContainText("+1 −0");
    await files.filter({ hasText: "README.md" }).click();
    const lines = page.getByTestId("diff-lines");
    await expect(lines.locator(".diff-row.add")).toContainText("edited by the agent");
    await expect(lines.locator(".diff-row.context")).toContainText("base");
    await page.getByRole("button", { name: "Split" }).click();
    await expect(lines.locator(".split-row .code.add.right")).toContainText("edited by the agent");
    await expect(page.getByTestId("commit-list").getByRole("listitem")).not.toHaveCount(0);
    await expectAccessible(page, "diff tab");
    await shoot(page, "01-diff-split");
    await page.getByRole("button", { name: "Unified" }).click();

    // A rebase onto a branch that changed the same lines stops; its conflicts are
    // listed, and aborting it leaves the branch as it was.
    git(server.repo, "branch", "rival", "main");
    execFileSync("/bin/sh", ["-c", "git checkout -q rival && printf 'base\\nrival line\\n' > README.md && git commit -qam rival && git checkout -q main"], {
      cwd: server.repo,
      env: server.env(),
    });
    const branch = await page.getByTestId("branch-status").locator("code").first().innerText();
    const tip = git(server.repo, "rev-parse", branch);
    await page.getByRole("button", { name: "Rebase" }).click();
    const rebase = page.getByRole("dialog", { name: "Rebase the task branch" });
    await rebase.getByLabel("Onto branch").selectOption("rival");
    await rebase.getByRole("button", { name: "Rebase" }).click();
    await expect(rebase.getByRole("alert")).toContainText("The rebase stopped with conflicts");
    await rebase.getByRole("button", { name: "Cancel" }).click();
    const conflicts = page.getByTestId("conflicts");
    await expect(conflicts).toContainText("Conflicts from a rebase");
    await expect(conflicts.getByRole("listitem")).toHaveText(["README.md"]);
    await expectAccessible(page, "rebase conflicts");
    await shoot(page, "02-conflicts");
    await conflicts.getByRole("button", { name: "Abort" }).click();
    await expect(conflicts).toHaveCount(0);
    await expect(page.getByTestId("branch-status")).toContainText("→ main");
    expect(git(server.repo, "rev-parse", branch)).toBe(tip);

    // Squash merge into main lands one commit with the agent's files there.
    const mainBefore = git(server.repo, "rev-parse", "main");
    await page.getByRole("button", { name: "Merge" }).click();
    const merge = page.getByRole("dialog", { name: "Squash merge" });
    await expect(merge.getByLabel("Target branch")).toHaveValue("main");
    await expectAccessible(page, "merge dialog");
    await merge.getByRole("button", { name: "Squash merge" }).click();
    await expect(merge).toHaveCount(0);
    await expect(page.getByTestId("merged")).toContainText("Merged into main");
    expect(git(server.repo, "rev-parse", "main^")).toBe(mainBefore);
    expect(git(server.repo, "log", "-1", "--format=%s", "main")).toContain("Add a greeting");
    expect(git(server.repo, "show", "main:greeting.txt")).toBe("hello from the agent");
    expect(git(server.repo, "show", "main:README.md")).toBe("base\nedited by the agent");
    await shoot(page, "03-merged");

    // The processes tab lists the agent's run and shows its raw output.
    await tab(page, "Processes").click();
    const agentRun = page.getByTestId("process").filter({ hasText: "Coding agent" });
    await expect(agentRun).toHaveAttribute("data-status", "completed");
    await expect(agentRun).toContainText("Completed");
    const log = page.getByTestId("raw-log");
    await expect(log).toContainText("Writing the greeting.");
    await expect(log).toHaveAttribute("data-finished", "true");

    // The dev server starts, streams coloured output, and stops.
    await page.getByRole("button", { name: "Start dev server" }).click();
    const devRun = page.getByTestId("process").filter({ hasText: "Dev server" });
    await expect(devRun).toHaveAttribute("data-status", "running");
    await expect(log.locator(".ansi-green-fg")).toHaveText("dev server ready");
    await expectAccessible(page, "processes tab");
    await shoot(page, "04-dev-server");
    await page.getByRole("button", { name: "Stop dev server" }).click();
    await expect(devRun).toHaveAttribute("data-status", "killed");
    await expect(page.getByRole("button", { name: "Start dev server" })).toBeVisible();

    // The terminal runs commands in the worktree at the browser's size.
    await tab(page, "Terminal").click();
    await page.getByRole("button", { name: "New terminal" }).click();
    await expect(page.getByTestId("terminal-state")).toContainText("Connected");
    const box = page.getByTestId("terminal");
    await page.locator(".xterm-helper-textarea").focus();
    await page.keyboard.type("echo hi");
    await page.keyboard.press("Enter");
    await expect.poll(() => screenLines(page)).toContain("hi");
    const rows = await box.getAttribute("data-rows");
    const cols = await box.getAttribute("data-cols");
    expect(Number(rows)).toBeGreaterThan(5);
    expect(Number(cols)).toBeGreaterThan(20);
    await page.keyboard.type("stty size");
    await page.keyboard.press("Enter");
    await expect.poll(() => screenLines(page)).toContain(`${rows} ${cols}`);
    await expectAccessible(page, "terminal tab");
    await shoot(page, "05-terminal");

    // A file made in the terminal is an uncommitted change, committed from the diff tab.
    await page.keyboard.type("echo noted > note.txt");
    await page.keyboard.press("Enter");
    await tab(page, "Changes").click();
    await page.getByRole("button", { name: "Uncommitted" }).click();
    await expect(page.getByTestId("tree-file")).toHaveText([/note\.txt/]);
    await page.getByRole("button", { name: "Commit", exact: true }).click();
    const commit = page.getByRole("dialog", { name: "Commit changes" });
    await expect(commit.getByRole("checkbox", { name: "note.txt" })).toBeChecked();
    await commit.getByLabel("Commit message").fill("Keep a note");
    await expectAccessible(page, "commit dialog");
    await commit.getByRole("button", { name: "Commit" }).click();
    await expect(commit).toHaveCount(0);
    await expect(page.getByTestId("commit-list")).toContainText("Keep a note");
    await expect(page.getByTestId("diff-summary")).toHaveText(/^0 files/);
    expect(git(server.repo, "log", "-1", "--format=%s", branch)).toBe("Keep a note");
    const beforeNote = git(server.repo, "rev-parse", `${branch}^`);

    // Opened again, the terminal replays what it showed.
    await tab(page, "Terminal").click();
    await expect(page.getByTestId("terminal-state")).toContainText("Connected");
    await expect.poll(() => screenLines(page)).toContain(`${rows} ${cols}`);

    // A narrow window: the same tabs, usable and accessible.
    const narrow = await openWindow(browser, `${server.url}/tasks/${taskId}`, { width: 390, height: 844 });
    await tab(narrow, "Changes").click();
    // After the squash merge the branch holds only what came since.
    await expect(narrow.getByTestId("tree-file")).toHaveText([/note\.txt/]);
    await expectAccessible(narrow, "diff tab narrow");
    await shoot(narrow, "05-diff-narrow");
    await narrow.getByTestId("file-tree").screenshot({ path: test.info().outputPath("05-tree-narrow.png") });
    await tab(narrow, "Processes").click();
    await expect(narrow.getByTestId("process").first()).toBeVisible();
    await expectAccessible(narrow, "processes tab narrow");
    await shoot(narrow, "06-processes-narrow");
    await tab(narrow, "Terminal").click();
    await expect(narrow.getByTestId("terminal-state")).toContainText("Connected");
    const narrowCols = Number(await narrow.getByTestId("terminal").getAttribute("data-cols"));
    expect(narrowCols).toBeLessThan(Number(cols));
    await expectAccessible(narrow, "terminal tab narrow");
    await shoot(narrow, "07-terminal-narrow");
    await page.getByRole("button", { name: "Stop terminal" }).click();
    await expect(page.getByTestId("terminal-state")).toContainText("ended");

    // With nothing running any more, the note's commit is rolled back.
    await tab(page, "Changes").click();
    await page.getByTestId("commit-list").getByRole("listitem").filter({ hasText: "Keep a note" }).getByRole("button", { name: "Roll back" }).click();
    const confirm = page.getByRole("dialog", { name: "Roll back commits" });
    await expect(confirm).toContainText("Keep a note");
    await confirm.getByRole("button", { name: "Roll back" }).click();
    await expect(confirm).toHaveCount(0);
    await expect(page.getByTestId("commit-list").getByRole("listitem")).toHaveCount(0);
    expect(git(server.repo, "rev-parse", branch)).toBe(beforeNote);

    // A terminal does not outlive the server: after a restart the page says so
    // instead of knocking on the socket for ever.
    await tab(page, "Terminal").click();
    await page.getByRole("button", { name: "New terminal" }).click();
    await expect(page.getByTestId("terminal-state")).toContainText("Connected");
    await server.stop();
    await server.start();
    await expect(page.getByTestId("terminal-state")).toContainText("no longer available", { timeout: 30_000 });
  } finally {
    await server.dispose();
  }
});
