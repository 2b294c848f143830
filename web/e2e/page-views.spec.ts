import { test, expect } from "@playwright/test";
import { expectAccessible, needBrowserAndServer, openWindow } from "./common";
import { agentServer, registerProject } from "./fixtures/taskAgent";
import { call } from "./fixtures/work";
import { createTask, setTheme, THEMES } from "./fixtures/themes";

needBrowserAndServer();



test("a plan step's Edit opens the plan editor with the caret and the view at the step's line", async ({ browser }) => {
  const { server } = agentServer("none");
  await server.prepare();
  await server.start();
  try {
    const projectId = await registerProject(server);
    const taskId = await createTask(server, projectId, "A long plan");
    const body = Array.from({ length: 6 }, (_, i) => `Line ${i + 1} of what this step does.`).join("\n");
    for (let i = 1; i <= 10; i++) await call(server, "POST", `/api/tasks/${taskId}/plan/steps`, { step_title: `Part ${i}`, step_description: body });
    const plan = await call<{ steps: { name: string; plan_line_start: number }[] }>(server, "GET", `/api/tasks/${taskId}/plan`);
    const step = plan.steps.find((s) => s.name === "Part 9")!;

    for (const theme of THEMES) {
      await setTheme(server, theme);
      const page = await openWindow(browser, `${server.url}/tasks/${taskId}`);
      await expect(page.locator("html")).toHaveAttribute("data-theme", theme.toLowerCase());
      await page.getByRole("button", { name: "Edit the plan at step Part 9" }).click();
      const box = page.getByTestId("plan-text");
      await expect(box).toBeEnabled();
      await expect(box).toBeFocused();
      const where = await box.evaluate((el: HTMLTextAreaElement) => {
        const before = el.value.slice(0, el.selectionStart);
        const lineNo = before.split("\n").length;
        const lineText = el.value.split("\n")[lineNo - 1];
        // The caret's height in the box, measured as the box draws it.
        const probe = document.createElement("textarea");
        const style = getComputedStyle(el);
        probe.style.cssText = `position:absolute;visibility:hidden;height:0;width:${el.clientWidth}px;font:${style.font};padding:${style.padding};border:0;line-height:${style.lineHeight};box-sizing:border-box`;
        probe.value = before;
        document.body.appendChild(probe);
        const top = probe.scrollHeight;
        probe.remove();
        return { lineNo, lineText, top, scrollTop: el.scrollTop, height: el.clientHeight, collapsed: el.selectionStart === el.selectionEnd };
      });
      expect(where.lineNo).toBe(step.plan_line_start + 1);
      expect(where.lineText).toContain("Part 9");
      expect(where.collapsed).toBe(true);
      expect(where.scrollTop).toBeGreaterThan(0);
      expect(where.top).toBeGreaterThan(where.scrollTop);
      expect(where.top).toBeLessThanOrEqual(where.scrollTop + where.height);
      await expectAccessible(page, `plan editor at a step (${theme.toLowerCase()})`);
      await page.keyboard.press("Escape");
      await page.context().close();
    }
  } finally {
    await server.dispose();
  }
});

test("an edit's diff of two texts shows no line numbers, a command's badge follows its exit, and a stopped run's finished edit is not cut short", async ({ browser }) => {
  const { server, gate } = agentServer("edit");
  await server.prepare();
  await server.start();
  try {
    const projectId = await registerProject(server);
    const first = await call<{ task_id: string; chat_id: string }>(server, "POST", "/api/tasks/create-and-start-chat", {
      task: {
        project_id: projectId,
        title: "Greet",
        description: "Greet, please.",
        parent_chat_id: null,
        image_ids: null,
        workflow_id: "default-auto-workflow",
        auto_start_next_step: false,
        default_executor_profile_id: { executor: "CLAUDE_CODE" },
      },
      base_branch: "main",
    });
    const page = await openWindow(browser, `${server.url}/tasks/${first.task_id}`);
    const c = page.getByTestId("conversation");
    const edit = c.locator('[data-testid="tool-use"][data-action="file_edit"]');
    const diff = edit.getByTestId("diff");
    await expect(diff).toHaveAttribute("data-line-numbers", "false");
    await expect(edit.locator(".dl.del")).toHaveText("-base");
    await expect(diff.getByTestId("line-number")).toHaveCount(0);
    await expect(edit.locator(".dl.hunk")).toHaveText(/^@@\D*$/);

    // Stopped while the agent waits: the edit it made is shown done, not cut short.
    await call(server, "POST", `/api/chats/${first.chat_id}/stop`);
    await expect(c.getByTestId("turn-end").last()).toHaveText("The run was stopped", { timeout: 60_000 });
    await expect(edit.getByTestId("tool-cut")).toHaveCount(0);
    await expect(edit.getByTestId("tool-status")).toHaveCount(0);
    await page.context().close();

    // A second task runs to its command, whose badge says how it exited.
    const second = await call<{ task_id: string }>(server, "POST", "/api/tasks/create-and-start-chat", {
      task: {
        project_id: projectId,
        title: "Greet again",
        description: null,
        parent_chat_id: null,
        image_ids: null,
        workflow_id: "default-auto-workflow",
        auto_start_next_step: false,
        default_executor_profile_id: { executor: "CLAUDE_CODE" },
      },
      base_branch: "main",
    });
    gate("more");
    for (const theme of THEMES) {
      await setTheme(server, theme);
      const view = await openWindow(browser, `${server.url}/tasks/${second.task_id}`);
      await expect(view.locator("html")).toHaveAttribute("data-theme", theme.toLowerCase());
      const command = view.getByTestId("conversation").locator('[data-testid="tool-use"][data-action="command_run"]');
      await expect(command.getByTestId("exit-status")).toHaveText("succeeded", { timeout: 60_000 });
      await expect(command.getByTestId("tool-status")).toHaveAttribute("data-status", "success");
      await expect(view.getByTestId("conversation").getByTestId("diff").first()).toHaveAttribute("data-line-numbers", "false");
      await expectAccessible(view, `diff without line numbers (${theme.toLowerCase()})`);
      await view.context().close();
    }
  } finally {
    await server.dispose();
  }
});

test("the MCP presets show their icons, which the server sends as images", async ({ browser }) => {
  const { server } = agentServer("none");
  await server.prepare();
  await server.start();
  try {
    await registerProject(server);
    for (const [icon, type] of [
      ["/mcp-logos/context7logo.png", "image/png"],
      ["/mcp-logos/playwright_logo_icon.svg", "image/svg+xml"],
    ] as const) {
      const r = await fetch(`${server.url}${icon}`);
      expect(r.status, icon).toBe(200);
      expect(r.headers.get("content-type"), icon).toContain(type);
    }
    for (const theme of THEMES) {
      await setTheme(server, theme);
      const page = await openWindow(browser, `${server.url}/settings/mcp`);
      await expect(page.locator("html")).toHaveAttribute("data-theme", theme.toLowerCase());
      const icons = page.getByTestId("preset-icon");
      await expect(icons).toHaveCount(2);
      await expect(icons.nth(0)).toHaveAttribute("src", "/mcp-logos/context7logo.png");
      await expect(icons.nth(1)).toHaveAttribute("src", "/mcp-logos/playwright_logo_icon.svg");
      for (let i = 0; i < 2; i++) {
        await expect.poll(() => icons.nth(i).evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth)).toBeGreaterThan(0);
      }
      await expectAccessible(page, `MCP presets (${theme.toLowerCase()})`);
      await page.context().close();
    }
  } finally {
    await server.dispose();
  }
});
