import { test, expect } from "@playwright/test";
import { execFileSync } from "node:child_process";
import { expectAccessible, needBrowserAndServer, openWindow, shoot } from "./common";
import { agentServer, registerProject, startTask } from "./fixtures/taskAgent";

needBrowserAndServer();

test("the worktree's files are a tree the arrow keys walk, open and close", async ({ browser }) => {
  const { server } = agentServer("none");
  await server.prepare();
  execFileSync(
    "/bin/sh",
    ["-c", "mkdir -p docs src/app && echo guide > docs/guide.md && echo 'export {}' > src/app/main.ts && echo util > src/util.ts && git add -A && git commit -qm layout"],
    { cwd: server.repo, env: server.env() },
  );
  await server.start();
  try {
    const projectId = await registerProject(server);
    const { taskId, chatId } = await startTask(server, projectId, "Browse the files");
    await expect
      .poll(async () => ((await (await fetch(`${server.url}/api/execution-processes?chat_id=${chatId}`)).json()).data as { status: string }[]).map((p) => p.status).join(","))
      .toBe("completed");

    const page = await openWindow(browser, `${server.url}/tasks/${taskId}`);
    const tree = page.getByRole("tree", { name: "Worktree files" });
    const item = (name: string) => tree.getByRole("treeitem", { name, exact: true });
    // Folders first, each closed; then the files.
    await expect(item("README.md")).toBeVisible();
    const levelOne = await tree.locator('[role="treeitem"][aria-level="1"]').evaluateAll((els) => els.map((e) => `${e.hasAttribute("aria-expanded") ? "folder" : "file"}:${e.textContent?.replace(/^[▸▾]/, "")}`));
    expect(levelOne.slice(0, 2)).toEqual(["folder:docs", "folder:src"]);
    expect(levelOne).toContain("file:README.md");
    expect(levelOne.findLastIndex((s) => s.startsWith("folder:"))).toBeLessThan(levelOne.findIndex((s) => s.startsWith("file:")));
    await expect(item("docs")).toHaveAttribute("aria-expanded", "false");
    await expect(item("README.md")).not.toHaveAttribute("aria-expanded");
    // One tab stop: the first row.
    await expect(tree.locator('[role="treeitem"][tabindex="0"]')).toHaveCount(1);
    await item("docs").focus();

    const keys = async (...names: string[]) => {
      for (const k of names) await page.keyboard.press(k);
    };
    await keys("ArrowDown");
    await expect(item("src")).toBeFocused();
    await keys("ArrowRight");
    await expect(item("src")).toHaveAttribute("aria-expanded", "true");
    await expect(item("src")).toBeFocused();
    await expect(item("util.ts")).toHaveAttribute("aria-level", "2");
    // Right on an open folder goes to its first child; on a closed one opens it.
    await keys("ArrowRight");
    await expect(item("app")).toBeFocused();
    await keys("ArrowRight", "ArrowRight");
    await expect(item("main.ts")).toBeFocused();
    await expect(item("main.ts")).toHaveAttribute("aria-level", "3");
    await expectAccessible(page, "file tree");
    await shoot(page, "files-01-tree-open");

    // Enter opens the file; closing the viewer leaves the tree as it was.
    await keys("Enter");
    const viewer = page.getByRole("dialog", { name: "src/app/main.ts" });
    await expect(viewer.getByTestId("file-content")).toHaveText("export {}\n");
    await viewer.getByRole("button", { name: "Close", exact: true }).click();
    await expect(viewer).toHaveCount(0);
    await item("main.ts").focus();

    // Left goes to the parent, then closes it.
    await keys("ArrowLeft");
    await expect(item("app")).toBeFocused();
    await keys("ArrowLeft");
    await expect(item("app")).toHaveAttribute("aria-expanded", "false");
    await expect(item("main.ts")).toHaveCount(0);
    await keys("Enter");
    await expect(item("main.ts")).toBeVisible();
    await keys("ArrowUp", "ArrowLeft");
    await expect(item("src")).toHaveAttribute("aria-expanded", "false");
    await expect(item("util.ts")).toHaveCount(0);
    await expect(item("src")).toBeFocused();
    // Closing a folder closed what was open inside it.
    await keys("ArrowRight");
    await expect(item("app")).toHaveAttribute("aria-expanded", "false");
    await keys("End");
    await expect(tree.getByRole("treeitem").last()).toBeFocused();
    await keys("Home");
    await expect(item("docs")).toBeFocused();
    await keys("ArrowUp");
    await expect(item("docs")).toBeFocused();
    // A click works as Enter does.
    await item("docs").click();
    await expect(item("guide.md")).toBeVisible();
    await item("guide.md").click();
    await expect(page.getByRole("dialog", { name: "docs/guide.md" }).getByTestId("file-content")).toHaveText("guide\n");
    await page.getByRole("dialog", { name: "docs/guide.md" }).getByRole("button", { name: "Close", exact: true }).click();
    await shoot(page, "files-02-tree-closed");
  } finally {
    await server.dispose();
  }
});
