import { test, expect, type Page } from "@playwright/test";
import { expectAccessible, needBrowserAndServer } from "./common";
import { TestServer } from "./server";
import { registerProject } from "./fixtures/taskAgent";
import { seedTasks } from "./fixtures/board";

needBrowserAndServer();

let server: TestServer;
let projectId: string;

test.beforeEach(async () => {
  server = new TestServer();
  await server.prepare();
  await server.start();
  projectId = await registerProject(server);
});
test.afterEach(async () => {
  await server.dispose();
});

const column = (page: Page, status: string) => page.getByTestId(`column-${status}`);
const card = (page: Page, title: string) => page.getByTestId("task-card").filter({ has: page.getByRole("link", { name: title, exact: true }) });

async function statusOnServer(title: string): Promise<string | undefined> {
  const r = (await (await fetch(`${server.url}/api/tasks?project_id=${projectId}`)).json()) as { data: { title: string; status: string }[] };
  return r.data.find((t) => t.title === title)?.status;
}

test("a card dragged to another column, and one moved with the keyboard, change their status on the server", async ({ page }) => {
  seedTasks(server, projectId, 6, (i) => (i < 3 ? "todo" : "inprogress"));
  await page.goto(`${server.url}/projects/${projectId}`);
  await expect(column(page, "todo").getByTestId("task-card")).toHaveCount(3);

  // Dragged from "To do" onto "In review".
  await card(page, "Task 1").dragTo(column(page, "inreview"));
  await expect(column(page, "inreview").getByTestId("task-card")).toHaveCount(1);
  await expect(card(page, "Task 1")).toHaveAttribute("data-status", "inreview");
  await expect.poll(() => statusOnServer("Task 1")).toBe("inreview");

  // By keyboard: Shift+→ moves the focused card one column on, Shift+← back; the
  // focus stays on the card and the move is announced.
  const link = page.getByRole("link", { name: "Task 4", exact: true });
  await link.focus();
  await page.keyboard.press("Shift+ArrowRight");
  await expect(column(page, "inreview").getByRole("link", { name: "Task 4", exact: true })).toBeFocused();
  await expect(page.getByTestId("board-announcement")).toHaveText("Moved “Task 4” to In review.");
  await expect.poll(() => statusOnServer("Task 4")).toBe("inreview");
  await page.keyboard.press("Shift+ArrowRight");
  await page.keyboard.press("Shift+ArrowRight");
  await expect(column(page, "cancelled").getByRole("link", { name: "Task 4", exact: true })).toBeFocused();
  await expect.poll(() => statusOnServer("Task 4")).toBe("cancelled");
  // Past the last column nothing moves.
  await page.keyboard.press("Shift+ArrowRight");
  await expect(page.getByTestId("board-announcement")).toHaveText("Moved “Task 4” to Cancelled.");

  // The arrows walk a column; the card's one menu moves it too, and the focus follows the card.
  await page.getByRole("link", { name: "Task 2", exact: true }).focus();
  await page.keyboard.press("ArrowDown");
  await expect(page.getByRole("link", { name: "Task 0", exact: true })).toBeFocused();
  await page.getByRole("button", { name: "Actions for “Task 0”" }).click();
  await expect(page.getByRole("group", { name: "Actions for “Task 0”" }).getByRole("button").first()).toBeFocused();
  await expectAccessible(page, "card menu");
  await page.getByRole("button", { name: "Move to Done" }).click();
  await expect(card(page, "Task 0")).toHaveAttribute("data-status", "done");
  await expect(column(page, "done").getByRole("link", { name: "Task 0", exact: true })).toBeFocused();
  await expect.poll(() => statusOnServer("Task 0")).toBe("done");
  // Escape closes the menu and gives the focus back to its button.
  await page.getByRole("button", { name: "Actions for “Task 2”" }).click();
  await expect(page.getByRole("button", { name: "Move to Done" })).toBeVisible();
  await page.keyboard.press("Escape");
  await expect(page.getByRole("button", { name: "Move to Done" })).toHaveCount(0);
  await expect(page.getByRole("button", { name: "Actions for “Task 2”" })).toBeFocused();

  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await expectAccessible(page, `board ${theme}`);
  }
});

test("the last card of a 300-card column is reached by scrolling, and the arrows walk to it", async ({ page }) => {
  seedTasks(server, projectId, 320, (i) => (i < 300 ? "todo" : "done"));
  await page.goto(`${server.url}/projects/${projectId}`);
  const todo = column(page, "todo");
  await expect(todo.getByTestId("column-count")).toHaveText("300");
  // Newest first: "Task 299" leads the column, "Task 0" ends it; only the cards on screen exist.
  await expect(todo.getByTestId("task-card").first()).toContainText("Task 299");
  expect(await todo.getByTestId("task-card").count()).toBeLessThan(60);
  await expect(todo.getByRole("list")).toBeVisible();
  await expect(todo.getByRole("listitem").first()).toHaveAttribute("aria-setsize", "300");

  const cards = todo.getByTestId("column-cards");
  for (let i = 0; i < 200 && !(await card(page, "Task 0").isVisible()); i++) await cards.hover().then(() => page.mouse.wheel(0, 600));
  await expect(card(page, "Task 0")).toBeVisible();
  await expect(card(page, "Task 0").locator("..")).toHaveAttribute("aria-posinset", "300");

  // From the top by keyboard: End of the list by arrows alone reaches the same card.
  await cards.evaluate((el) => (el.scrollTop = 0));
  await page.getByRole("link", { name: "Task 299", exact: true }).focus();
  for (let i = 0; i < 299; i++) await page.keyboard.press("ArrowDown");
  await expect(page.getByRole("link", { name: "Task 0", exact: true })).toBeFocused();
});
