import { test, expect, type Page } from "@playwright/test";
import { expectAccessible, needBrowserAndServer, openWindow } from "./common";
import { agentServer, registerProject, startTask } from "./fixtures/taskAgent";
import { setTheme, THEMES } from "./fixtures/themes";

needBrowserAndServer();

const box = (page: Page) => page.getByTestId("composer-input");

test("a window beside the one whose message is queued shows it, keeps what it types and shows no error", async ({ browser }) => {
  const { server, gate } = agentServer("edit");
  await server.prepare();
  await server.start();
  try {
    const projectId = await registerProject(server);
    const { taskId } = await startTask(server, projectId, "Queue beside");
    const url = `${server.url}/tasks/${taskId}`;
    const a = await openWindow(browser, url);
    const b = await openWindow(browser, url);
    for (const p of [a, b]) await expect(p.getByTestId("conversation").getByTestId("tool-use").first()).toBeVisible();

    // B has typed, and its save is still on its way when A queues its message.
    let releaseSave!: () => void;
    const saveHeld = new Promise<void>((resolve) => (releaseSave = resolve));
    let heldOnce = false;
    await b.route("**/follow-up-draft", async (route) => {
      if (route.request().method() === "PUT" && !heldOnce) {
        heldOnce = true;
        await saveHeld;
      }
      await route.continue();
    });
    await box(b).fill("first words of B");
    await expect.poll(() => heldOnce).toBe(true);

    await box(a).fill("Please also add a test");
    await a.getByRole("button", { name: "Queue", exact: true }).click();
    for (const p of [a, b]) await expect(p.getByTestId("queued")).toContainText("Please also add a test");
    releaseSave();

    // B shows the queued text and its Edit, keeps its own words and says nothing went wrong.
    await expect(b.getByTestId("queued").getByRole("button", { name: "Edit", exact: true })).toBeVisible();
    await expect(box(b)).toHaveValue("first words of B");
    await expect(b.getByTestId("draft-state")).toHaveText("Kept in this window until the queued message is sent or edited");
    // And what B types while the message waits is kept as well.
    await box(b).pressSequentially(" and more of B");
    await expect(box(b)).toHaveValue("first words of B and more of B");
    await expect(b.getByRole("alert")).toHaveCount(0);
    await expect(box(a)).toHaveValue("");

    for (const theme of THEMES) {
      await setTheme(server, theme);
      const look = await openWindow(browser, url);
      await expect(look.getByTestId("queued")).toBeVisible();
      await box(look).fill("typed beside");
      await expectAccessible(look, `queued beside (${theme.toLowerCase()})`);
      await look.context().close();
    }

    // The run ends: A's message goes out alone and B's words go to the draft.
    gate("more");
    await expect(b.getByTestId("conversation").getByTestId("user-prompt").last()).toHaveText("Please also add a test");
    for (const p of [a, b]) await expect(p.getByTestId("queued")).toHaveCount(0);
    await expect(box(b)).toHaveValue("first words of B and more of B");
    await expect(b.getByTestId("draft-state")).toHaveText("Draft saved");
    await expect(box(a)).toHaveValue("first words of B and more of B");
    await expect(b.getByRole("alert")).toHaveCount(0);
  } finally {
    await server.dispose();
  }
});
