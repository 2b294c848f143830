import { test, expect, type Page } from "@playwright/test";
import { needBrowserAndServer, openWindow } from "./common";
import { agentServer, startTask } from "./fixtures/taskAgent";
import { acknowledgeFirstRun, call, registerProject, runsEnded } from "./fixtures/work";

needBrowserAndServer();

interface Run {
  run_reason: string;
  status: string;
  executor_action: { typ: { prompt?: string } };
}

interface Draft {
  prompt: string;
}

// Window A sends while window B is still typing, round after round, at a different
// moment of B's typing each time. What A sent leaves both boxes, whichever of A's send
// and B's saves reaches the server first; what B typed stays in B's box, and both
// boxes end on the draft the server holds.
const ROUNDS = 20;

test(`${ROUNDS} rounds of one window sending while the other types: none of the sent text comes back into a box`, async ({ browser }) => {
  test.setTimeout(900_000);
  const { server } = agentServer("none");
  await server.prepare();
  await server.start();
  try {
    await acknowledgeFirstRun(server);
    const project = await registerProject(server);
    const { taskId, chatId } = await startTask(server, project.id, "Rename the files");
    await runsEnded(server, chatId);
    const a = await openWindow(browser, `${server.url}/tasks/${taskId}`);
    const b = await openWindow(browser, `${server.url}/tasks/${taskId}`);
    const inputA = a.getByTestId("composer-input");
    const inputB = b.getByTestId("composer-input");
    for (const page of [a, b]) await expect(page.getByRole("button", { name: "Send", exact: true })).toBeVisible();
    const delivered = async () => {
      const runs = await call<Run[]>(server, "GET", `/api/execution-processes?chat_id=${chatId}`);
      return runs.filter((r) => r.run_reason === "codingagent").map((r) => r.executor_action.typ.prompt ?? "");
    };
    const heldDraft = async () => (await call<Draft>(server, "GET", `/api/chats/${chatId}/follow-up-draft`)).prompt;
    const press = (page: Page) =>
      page.evaluate(() => {
        const button = document.querySelector<HTMLButtonElement>("form.composer button[type=submit]");
        if (!button || button.disabled) return false;
        button.click();
        return true;
      });
    let notices = 0;
    // What each page received of the draft and asked of it, told when a round goes wrong.
    const trail: string[] = [];
    const t0 = Date.now();
    for (const [name, page] of [["A", a], ["B", b]] as const) {
      page.on("websocket", (ws) => {
        if (!ws.url().includes("follow-up-draft")) return;
        ws.on("framereceived", (f) => {
          trail.push(`${Date.now() - t0} ${name} frame ${String(f.payload).replace(/"(id|chat_id|created_at|updated_at)":"[^"]*",/g, "").slice(0, 300)}`);
        });
      });
      page.on("request", (r) => {
        if (r.url().includes("/follow-up")) trail.push(`${Date.now() - t0} ${name} ${r.method()} ${new URL(r.url()).pathname} ${r.postData() ?? ""}`);
      });
      page.on("response", (r) => {
        if (r.url().includes("/follow-up")) trail.push(`${Date.now() - t0} ${name} ${r.status()} ${new URL(r.url()).pathname}`);
      });
      // Opened again, so that the draft's socket is watched from its start.
      await page.reload();
      await expect(page.getByRole("button", { name: "Send", exact: true })).toBeVisible();
    }

    for (let round = 0; round < ROUNDS; round++) {
      const base = `Round ${round}: rename the file`;
      const sentText = `${base} to A${round}.md`;
      const typedB = ` and B${round}.txt`;
      const before = (await delivered()).length;
      trail.length = 0;
      await inputA.fill(base);
      await expect(inputB).toHaveValue(base);
      await expect(b.getByTestId("draft-state")).toHaveText("Draft saved");
      await inputA.fill(sentText);
      await expect(a.getByTestId("draft-state")).toHaveText("Draft saved");
      await expect(inputB).toHaveValue(sentText);
      // B types on at the end of the text it sees; A sends a little later each round,
      // from before B's first save to after its last.
      await inputB.focus();
      await b.keyboard.press("End");
      const typing = inputB.pressSequentially(typedB, { delay: 40 });
      await new Promise((r) => setTimeout(r, 40 + round * 40));
      const answered = a.waitForResponse((r) => r.url().endsWith("/follow-up") && r.request().method() === "POST");
      expect(await press(a), `round ${round}: A's Send was not there to press`).toBe(true);
      await typing;
      expect((await answered).ok(), `round ${round}: A's send was refused`).toBe(true);

      await expect.poll(async () => (await delivered()).length, { message: `round ${round}: A's text to reach the agent` }).toBe(before + 1);
      expect((await delivered()).at(-1), `round ${round}: what A sent`).toBe(sentText);
      await runsEnded(server, chatId);
      // Both boxes settle on the server's draft: B's own words, none of A's text.
      await expect(b.getByTestId("draft-state")).toHaveText("Draft saved");
      await expect
        .poll(async () => {
          const held = await heldDraft();
          return [(await inputA.inputValue()) === held, (await inputB.inputValue()) === held];
        }, { message: `round ${round}: both boxes to show the draft the server holds` })
        .toEqual([true, true]);
      for (const [name, box] of [["A", inputA], ["B", inputB]] as const) {
        const value = await box.inputValue();
        const said = `round ${round}: ${name}'s box holds sent text\n${trail.join("\n")}`;
        expect(value, said).not.toContain(`A${round}.md`);
        expect(value, said).not.toContain(`Round ${round}`);
      }
      // What B typed is kept, in B's box or in a send B made.
      expect(await inputB.inputValue(), `round ${round}: B's typing`).toContain(typedB.trim());
      // A notice that a message went out stays until B acts on it.
      const notice = b.getByTestId("not-sent");
      if (await notice.count()) {
        notices++;
        await b.keyboard.type(" ok");
        await expect(notice).toBeVisible();
        await notice.getByRole("button").click();
        await expect(notice).toHaveCount(0);
      }
      // The next round starts from an empty draft.
      await inputB.fill("");
      await expect(b.getByTestId("draft-state")).toHaveText("Draft saved");
      await expect(inputA).toHaveValue("");
    }
    console.log(`send while typing: ${ROUNDS} rounds, the not-sent notice shown in ${notices}`);
  } finally {
    await server.dispose();
  }
});
