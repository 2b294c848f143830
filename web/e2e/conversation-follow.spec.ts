import { test, expect, type Page } from "@playwright/test";
import { needBrowserAndServer } from "./common";
import { standInConversation } from "./fixtures/taskLog";

needBrowserAndServer();

// A conversation of 10,000 entries played by the socket stand-in: the view must
// land on its end every time, however its rows' measuring and the scroll events
// interleave, and leave the end only when the user scrolls up.

async function openedAtTheEnd(page: Page, url: string) {
  await page.goto(url);
  const c = page.getByTestId("conversation");
  await expect(c.getByText("The last entry.")).toBeVisible({ timeout: 30_000 });
  await expect(page.getByTestId("jump-latest")).toHaveCount(0);
}

test("the view follows the end while rows grow beneath it, and leaves it only when the user scrolls up", async ({ page }) => {
  test.setTimeout(180_000);
  const { server, taskId } = await standInConversation(page);
  try {
    const url = `${server.url}/tasks/${taskId}`;

    // Opened again and again, the replay's rows measured as they come: the end each time.
    for (let run = 0; run < 20; run++) await openedAtTheEnd(page, url);

    // Content growing beneath the view, with a scroll event before the view has
    // caught up (as when a row is measured taller): it goes on following.
    const followed = await page.evaluate(async () => {
      const el = document.querySelector('[data-testid="conversation"]') as HTMLElement;
      const inner = el.firstElementChild as HTMLElement;
      inner.style.height = `${inner.offsetHeight + 400}px`;
      el.dispatchEvent(new Event("scroll"));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return el.scrollHeight - el.scrollTop - el.clientHeight;
    });
    expect(followed).toBeLessThan(48);
    await expect(page.getByTestId("jump-latest")).toHaveCount(0);

    // The user scrolling up leaves the end and is offered the way back.
    await page.evaluate(() => {
      const el = document.querySelector('[data-testid="conversation"]') as HTMLElement;
      el.scrollTop -= 600;
    });
    await expect(page.getByTestId("jump-latest")).toBeVisible();
    await page.getByTestId("jump-latest").click();
    await expect(page.getByTestId("conversation").getByText("The last entry.")).toBeVisible();
    await expect(page.getByTestId("jump-latest")).toHaveCount(0);
  } finally {
    await server.stop();
  }
});
