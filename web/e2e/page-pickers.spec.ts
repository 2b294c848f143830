import { test, expect } from "@playwright/test";
import { expectAccessible, needBrowserAndServer, openWindow } from "./common";
import { agentServer, registerProject, startTask } from "./fixtures/taskAgent";
import { setTheme, themed, THEMES } from "./fixtures/themes";
import { call } from "./fixtures/work";

needBrowserAndServer();



test("a mention typed in the follow-up box offers the worktree's files; Enter puts the path in its place", async ({ browser }) => {
  const { server } = agentServer("none");
  await server.prepare();
  await server.start();
  try {
    const projectId = await registerProject(server);
    const { taskId, chatId } = await startTask(server, projectId, "Read the readme");
    for (const theme of THEMES) {
      await setTheme(server, theme);
      const page = await openWindow(browser, `${server.url}/tasks/${taskId}`);
      await themed(page, theme);
      const box = page.getByTestId("composer-input");
      await box.click();
      await box.pressSequentially("Look at @READ");
      const list = page.getByRole("listbox", { name: "Files" });
      const option = list.getByRole("option", { name: "README.md" });
      await expect(option).toBeVisible();
      await expect(option).toHaveAttribute("aria-selected", "true");
      await expect(box).toHaveAttribute("aria-activedescendant", (await option.getAttribute("id"))!);
      await expectAccessible(page, `mention list (${theme.toLowerCase()})`);
      await page.keyboard.press("Enter");
      await expect(box).toHaveValue("Look at README.md ");
      await expect(list).toHaveCount(0);
      // Escape closes the list and leaves the text as typed.
      await box.pressSequentially("and @REA");
      await expect(list.getByRole("option", { name: "README.md" })).toBeVisible();
      await page.keyboard.press("Escape");
      await expect(list).toHaveCount(0);
      await expect(box).toHaveValue("Look at README.md and @REA");
      await box.fill("");
      // The next window reads the draft this one leaves: it closes once the emptied
      // box is saved, as a user's window would have saved it by then.
      await expect
        .poll(async () => (await call<{ prompt: string }>(server, "GET", `/api/chats/${chatId}/follow-up-draft`)).prompt, {
          timeout: 60_000,
        })
        .toBe("");
      await page.context().close();
    }
  } finally {
    await server.dispose();
  }
});

test("the new-task box offers the repository's files, and the project settings add an ignored file to copy", async ({ browser }) => {
  const { server } = agentServer("none");
  await server.prepare();
  await server.start();
  try {
    const projectId = await registerProject(server);
    const { writeFileSync } = await import("node:fs");
    const path = await import("node:path");
    writeFileSync(path.join(server.repo, ".gitignore"), ".env\n");
    writeFileSync(path.join(server.repo, ".env"), "SECRET=1\n");
    for (const theme of THEMES) {
      await setTheme(server, theme);
      const page = await openWindow(browser, `${server.url}/projects/${projectId}`);
      await themed(page, theme);
      await page.getByRole("button", { name: "New task" }).click();
      const dialog = page.getByRole("dialog", { name: "New task" });
      // The box says whether its list of files is open.
      const description = dialog.getByRole("combobox", { name: "Description" });
      await expect(description).toHaveAttribute("aria-expanded", "false");
      await description.pressSequentially("Start from @READ");
      await expect(page.getByRole("listbox", { name: "Files" }).getByRole("option", { name: "README.md" })).toBeVisible();
      await expect(description).toHaveAttribute("aria-expanded", "true");
      await expectAccessible(page, `new-task mention (${theme.toLowerCase()})`);
      await page.keyboard.press("Enter");
      await expect(description).toHaveValue("Start from README.md ");
      // Escape in the list closes the list, not the dialog.
      await description.pressSequentially("@READ");
      await expect(page.getByRole("listbox", { name: "Files" })).toBeVisible();
      await page.keyboard.press("Escape");
      await expect(page.getByRole("listbox", { name: "Files" })).toHaveCount(0);
      await expect(dialog).toBeVisible();
      await page.keyboard.press("Escape");
      await expect(dialog).toHaveCount(0);

      await page.goto(`${server.url}/`);
      await page.getByRole("button", { name: "Edit" }).first().click();
      const settings = page.getByRole("dialog");
      const search = settings.getByTestId("copy-file-search");
      await search.pressSequentially(".en");
      const env = page.getByRole("listbox", { name: "Files" }).getByRole("option", { name: ".env" });
      await expect(env).toBeVisible();
      await expect(settings.getByRole("combobox", { name: "Add a file to copy" })).toHaveAttribute("aria-expanded", "true");
      await expectAccessible(page, `copied-files picker (${theme.toLowerCase()})`);
      await page.keyboard.press("Enter");
      await expect(settings.getByRole("textbox", { name: "Files to copy into worktrees" })).toHaveValue(".env");
      await page.context().close();
    }
  } finally {
    await server.dispose();
  }
});
