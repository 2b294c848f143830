import { test, expect } from "@playwright/test";
import { needBrowserAndServer, openWindow } from "./common";
import { agentServer, startTask } from "./fixtures/taskAgent";
import { acknowledgeFirstRun, call, registerProject, runsEnded } from "./fixtures/work";

needBrowserAndServer();

interface Run {
  run_reason: string;
  status: string;
  executor_action: { typ: { prompt?: string } };
}

// Two windows send their own text at almost the same moment. Whatever the order in
// which their saves, sends and the draft's echoes cross, an agent is started only
// with a text one of them sent, whole; a window whose send did not go out says so
// and keeps its text.
for (const gap of [0, 60, 150]) {
  test(`two windows sending ${gap} ms apart: each agent gets one whole text, and a send that did not go says so`, async ({ browser }) => {
    const { server } = agentServer("none");
    await server.prepare();
    await server.start();
    try {
      await acknowledgeFirstRun(server);
      const project = await registerProject(server);
      const { taskId, chatId } = await startTask(server, project.id, "Race two sends");
      await runsEnded(server, chatId);

      const a = await openWindow(browser, `${server.url}/tasks/${taskId}`);
      const b = await openWindow(browser, `${server.url}/tasks/${taskId}`);
      const inputA = a.getByTestId("composer-input");
      const inputB = b.getByTestId("composer-input");
      await expect(a.getByRole("button", { name: "Send", exact: true })).toBeVisible();
      await expect(b.getByRole("button", { name: "Send", exact: true })).toBeVisible();
      await inputA.pressSequentially("Follow-up X from");
      await expect(inputB).toHaveValue("Follow-up X from");
      await expect(a.getByTestId("draft-state")).toHaveText("Draft saved");

      await inputA.fill("Follow-up X from A");
      await inputB.fill("Follow-up X from B");
      const sendA = a.getByRole("button", { name: /^(Send|Queue)$/ }).click();
      await new Promise((r) => setTimeout(r, gap));
      const sendB = b.getByRole("button", { name: /^(Send|Queue)$/ }).click();
      await Promise.all([sendA, sendB]);

      const texts = { A: "Follow-up X from A", B: "Follow-up X from B" };
      // Each window ends with its text sent (its composer emptied, or queued) or with
      // the reason shown why it was not.
      for (const [name, page] of [["A", a], ["B", b]] as const) {
        const input = page.getByTestId("composer-input");
        await expect
          .poll(async () => {
            const alert = await page.locator(".composer [role=alert]").count();
            const value = await input.inputValue();
            const queued = await page.getByTestId("queued").count();
            if (alert > 0) return "refused";
            if (queued > 0) return "queued";
            return value === "" ? "sent" : `pending ${JSON.stringify(value)}`;
          })
          .toMatch(/^(refused|queued|sent)$/);
      }
      // Queued texts go out once the turn before them ends.
      await expect(a.getByTestId("queued")).toHaveCount(0, { timeout: 30_000 });
      await expect(b.getByTestId("queued")).toHaveCount(0, { timeout: 30_000 });
      await runsEnded(server, chatId);

      const runs = await call<Run[]>(server, "GET", `/api/execution-processes?chat_id=${chatId}`);
      const followUps = runs.filter((r) => r.run_reason === "codingagent").slice(1).map((r) => r.executor_action.typ.prompt ?? "");
      expect(followUps.length).toBeGreaterThan(0);
      for (const p of followUps) expect([texts.A, texts.B]).toContain(p);
      expect(new Set(followUps).size).toBe(followUps.length);
      for (const [name, page] of [["A", a], ["B", b]] as const) {
        const alert = page.locator(".composer [role=alert]");
        const refused = (await alert.count()) > 0;
        expect(refused || followUps.includes(texts[name]), `window ${name} neither sent nor said why`).toBe(true);
        if (refused) {
          expect(followUps).not.toContain(texts[name]);
          await expect(alert).toContainText(/Another window changed this message|Draft is queued|Draft changed/);
        }
      }
    } finally {
      await server.dispose();
    }
  });
}
