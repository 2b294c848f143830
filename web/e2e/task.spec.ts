import { test, expect, type Page } from "@playwright/test";
import { expectAccessible, needBrowserAndServer, openWindow, shoot } from "./common";
import { agentServer, registerProject, startTask } from "./fixtures/taskAgent";

needBrowserAndServer();

const conversation = (page: Page) => page.getByTestId("conversation");
const toolUse = (page: Page, action: string) => conversation(page).locator(`[data-testid="tool-use"][data-action="${action}"]`);

test("a turn that edits a file and runs a command shows the message, the diff and the output live", async ({ browser }) => {
  const { server, gate } = agentServer("edit");
  await server.prepare();
  await server.start();
  try {
    const projectId = await registerProject(server);
    const page = await openWindow(browser, `${server.url}/projects/${projectId}`);
    const { taskId } = await startTask(server, projectId, "Update the greeting");
    // The board's card leads to the task page.
    await page.getByRole("link", { name: "Update the greeting" }).click();
    await expect(page).toHaveURL(new RegExp(`/tasks/${taskId}$`));
    await expect(page.getByTestId("task-title")).toHaveText("Update the greeting");

    const c = conversation(page);
    await expect(c.getByTestId("user-prompt")).toContainText("Implementation");
    await expect(c.getByTestId("assistant-message").first()).toContainText("I will update the greeting in README.md.");
    await expect(c.locator("strong", { hasText: "greeting" })).toBeVisible();
    const edit = toolUse(page, "file_edit");
    await expect(edit).toContainText("README.md");
    await expect(edit.locator(".dl.del")).toHaveText("-base");
    await expect(edit.locator(".dl.add")).toHaveText("+hello world");
    await expect(c.getByTestId("working")).toBeVisible();
    await expect(page.getByTestId("plan-step")).toHaveCount(1);
    await shoot(page, "task-01-edit");
    await expectAccessible(page, "task page");

    gate("more");
    const command = toolUse(page, "command_run");
    await expect(command).toContainText("cat README.md");
    await expect(command.getByTestId("command-output")).toHaveText("hello world");
    await expect(command.getByTestId("exit-status")).toHaveText("succeeded");
    await expect(command.getByTestId("tool-status")).toHaveAttribute("data-status", "success");
    await expect(c.getByTestId("assistant-message").last()).toContainText("All done: the greeting now says hello.");
    await expect(c.getByTestId("working")).toHaveCount(0);
    await expect(page.getByTestId("task-status")).toHaveText("In review");
    await shoot(page, "task-02-done");

    // The worktree's files: browse, view, edit.
    const files = page.getByTestId("files");
    await files.getByRole("treeitem", { name: "README.md", exact: true }).click();
    const viewer = page.getByRole("dialog", { name: "README.md" });
    await expect(viewer.getByTestId("file-content")).toHaveText("hello world\n");
    await viewer.getByRole("button", { name: "Edit", exact: true }).click();
    await viewer.getByRole("textbox").fill("hello again\n");
    await viewer.getByRole("button", { name: "Save", exact: true }).click();
    await expect(viewer.getByTestId("file-content")).toHaveText("hello again\n");
    await viewer.getByRole("button", { name: "Close", exact: true }).click();

    // The narrow layout.
    await page.setViewportSize({ width: 390, height: 844 });
    await expectAccessible(page, "task page narrow");
    await shoot(page, "task-03-narrow");
  } finally {
    await server.dispose();
  }
});

test("approving lets the turn finish, denying with a reason shows the denial, and another window sees it at once", async ({ browser }) => {
  const { server } = agentServer("approve");
  await server.prepare();
  await server.start();
  try {
    const projectId = await registerProject(server);
    const first = await startTask(server, projectId, "Clean the build");
    const page = await openWindow(browser, `${server.url}/tasks/${first.taskId}`);
    const other = await openWindow(browser, `${server.url}/tasks/${first.taskId}`, { width: 390, height: 844 });

    for (const p of [page, other]) {
      const pending = toolUse(p, "command_run");
      await expect(pending.getByTestId("tool-status")).toHaveAttribute("data-status", "pending_approval");
      await expect(pending.getByTestId("approval")).toBeVisible();
      await expect(pending.getByTestId("time-left")).toHaveText(/^(59:\d\d|1:00:00) left$/);
    }
    // The header lists it, on any page.
    const board = await openWindow(browser, `${server.url}/projects/${projectId}`);
    await expect(board.getByTestId("pending-approvals")).toHaveText("1 waiting for approval");
    await board.getByTestId("pending-approvals").click();
    await expect(board.getByRole("list", { name: "Tool uses waiting for approval" }).getByRole("link", { name: /Clean the build/ })).toBeVisible();
    await shoot(board, "approval-01-indicator");
    await expectAccessible(page, "approval");
    await shoot(page, "approval-02-pending");

    await page.getByRole("button", { name: "Approve", exact: true }).click();
    for (const p of [page, other]) {
      await expect(toolUse(p, "command_run").getByTestId("tool-status")).toHaveAttribute("data-status", "success");
      await expect(toolUse(p, "command_run").getByTestId("approval")).toHaveCount(0);
      await expect(conversation(p).getByTestId("assistant-message").last()).toHaveText("The command ran.");
    }
    await expect(board.getByTestId("pending-approvals")).toHaveCount(0);

    // A second task, denied with a reason.
    const second = await startTask(server, projectId, "Clean again");
    await page.goto(`${server.url}/tasks/${second.taskId}`);
    await other.goto(`${server.url}/tasks/${second.taskId}`);
    await page.getByRole("button", { name: "Deny", exact: true }).click();
    await page.getByLabel("Reason (optional)").fill("Keep the build folder");
    await page.getByRole("button", { name: "Deny", exact: true }).click();
    for (const p of [page, other]) {
      const denied = toolUse(p, "command_run");
      await expect(denied.getByTestId("tool-status")).toHaveAttribute("data-status", "denied");
      await expect(conversation(p).getByTestId("user-feedback")).toContainText("Keep the build folder");
      await expect(conversation(p).getByTestId("assistant-message").last()).toHaveText("Understood, I did not run it.");
    }
    await shoot(page, "approval-03-denied");
  } finally {
    await server.dispose();
  }
});

test("a follow-up typed while the agent runs is queued and sent when the run ends; drafts survive a reload", async ({ browser }) => {
  const { server, gate } = agentServer("edit");
  await server.prepare();
  await server.start();
  try {
    const projectId = await registerProject(server);
    const { taskId } = await startTask(server, projectId, "Queue a follow-up");
    const page = await openWindow(browser, `${server.url}/tasks/${taskId}`);
    await expect(toolUse(page, "file_edit")).toBeVisible();

    const input = page.getByTestId("composer-input");
    await input.fill("Please also add a test");
    await page.getByRole("button", { name: "Queue", exact: true }).click();
    const queued = page.getByTestId("queued");
    await expect(queued).toContainText("Please also add a test");
    // The queued text shows above the box, which stays free for what comes next.
    await expect(input).toHaveValue("");
    await expect(input).toBeEditable();
    await shoot(page, "followup-01-queued");

    gate("more");
    const c = conversation(page);
    await expect(c.getByTestId("user-prompt").last()).toHaveText("Please also add a test");
    await expect(c.getByTestId("assistant-message").last()).toHaveText("Follow-up number 1 received.");
    await expect(queued).toHaveCount(0);
    await expect(input).toHaveValue("");
    await expect(c.getByTestId("working")).toHaveCount(0);

    // A draft is saved as it is typed and outlives a reload.
    await input.fill("half a thought");
    await expect(page.getByTestId("draft-state")).toHaveText("Draft saved");
    await page.reload();
    await expect(page.getByTestId("composer-input")).toHaveValue("half a thought");
  } finally {
    await server.dispose();
  }
});

test("closing and reopening the page mid-turn shows the whole conversation once and goes on live", async ({ browser }) => {
  const { server, gate } = agentServer("edit");
  await server.prepare();
  await server.start();
  try {
    const projectId = await registerProject(server);
    const { taskId } = await startTask(server, projectId, "Reopen me");
    const url = `${server.url}/tasks/${taskId}`;
    const page = await openWindow(browser, url);
    await expect(toolUse(page, "file_edit")).toBeVisible();
    await page.context().close();

    const again = await openWindow(browser, url);
    const c = conversation(again);
    await expect(toolUse(again, "file_edit")).toHaveCount(1);
    await expect(c.getByTestId("assistant-message")).toHaveCount(1);
    await expect(c.getByTestId("user-prompt")).toHaveCount(1);
    await expect(c.getByTestId("system-message")).toHaveCount(1);
    gate("more");
    await expect(c.getByTestId("assistant-message")).toHaveCount(2);
    await expect(c.getByTestId("working")).toHaveCount(0);
    await expect(toolUse(again, "file_edit")).toHaveCount(1);
    await expect(toolUse(again, "command_run")).toHaveCount(1);
    await expect(c.getByTestId("system-message")).toHaveCount(1);
    await expect(c.getByTestId("user-prompt")).toHaveCount(1);
  } finally {
    await server.dispose();
  }
});
