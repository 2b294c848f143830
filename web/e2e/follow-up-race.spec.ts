import { test, expect } from "@playwright/test";
import { fmt, needBrowserAndServer, openWindow } from "./common";
import { agentServer, startTask } from "./fixtures/taskAgent";
import { acknowledgeFirstRun, call, registerProject, runsEnded } from "./fixtures/work";

needBrowserAndServer();

interface Run {
  run_reason: string;
  status: string;
  executor_action: { typ: { prompt?: string } };
}

/** What each page received of the draft and sent of it, in order, told when a case goes wrong. */
function traceDraft(pages: Record<string, import("@playwright/test").Page>): string[] {
  const trail: string[] = [];
  const t0 = Date.now();
  for (const [name, page] of Object.entries(pages)) {
    page.on("websocket", (ws) => {
      if (!ws.url().includes("follow-up-draft")) return;
      ws.on("framereceived", (f) => {
        const m = /"prompt":("(?:[^"\\]|\\.)*").*?"queued":(true|false).*?"version":(\d+)(?:,"sent_version":(\d+))?/.exec(String(f.payload));
        if (m) trail.push(`${Date.now() - t0} ${name} draft v${m[3]}${m[4] ? ` sent at v${m[4]}` : ""}${m[2] === "true" ? " queued" : ""} ${m[1]}`);
      });
    });
    page.on("request", (r) => {
      if (r.url().includes("/follow-up") || r.url().includes("/execution-processes")) trail.push(`${Date.now() - t0} ${name} ${r.method()} ${new URL(r.url()).pathname} ${r.postData() ?? ""}`);
    });
    page.on("response", (r) => {
      if (r.url().includes("/follow-up")) trail.push(`${Date.now() - t0} ${name} ${r.status()} ${new URL(r.url()).pathname}`);
    });
    page.on("console", (m) => trail.push(`${Date.now() - t0} ${name} console ${m.text()}`));
  }
  return trail;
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

      const a = await openWindow(browser, "about:blank");
      const b = await openWindow(browser, "about:blank");
      const trail = traceDraft({ A: a, B: b });
      await a.goto(`${server.url}/tasks/${taskId}`);
      await b.goto(`${server.url}/tasks/${taskId}`);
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
      for (const [name, page, other] of [["A", a, b], ["B", b, a]] as const) {
        const input = page.getByTestId("composer-input");
        const otherText = texts[name === "A" ? "B" : "A"];
        await expect
          .poll(async () => {
            const alert = await page.locator(".composer [role=alert]").count();
            const value = await input.inputValue();
            const queued = await page.getByTestId("queued").count();
            if (alert > 0) return "refused";
            if (queued > 0) return "queued";
            // Still pending: what the box says, and whether its send is still on its way.
            const said = await page.locator(".composer [role=status]").allTextContents();
            const busy = await page.locator("form.composer button[type=submit]").isDisabled();
            // A box that sent may show the other window's text, whole, once that window's
            // send was refused: its kept text is the draft every window shows.
            const keptElsewhere = value === otherText && (await other.locator(".composer [role=alert]").count()) > 0;
            return value === "" || keptElsewhere ? "sent" : `pending ${JSON.stringify(value)}${busy ? " (Send disabled)" : ""} ${said.join(" | ")}`;
          }, { message: `window ${name}`, timeout: 60_000 })
          .toMatch(/^(refused|queued|sent)$/)
          .catch((e: unknown) => {
            throw new Error(`window ${name} did not settle\n${trail.join("\n")}\n${String(e)}`);
          });
      }
      // Queued texts go out once the turn before them ends.
      await expect(a.getByTestId("queued")).toHaveCount(0, { timeout: 60_000 });
      await expect(b.getByTestId("queued")).toHaveCount(0, { timeout: 60_000 });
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

// The same race as a user makes it, round after round: a text typed in A shows in
// B, each window then makes it its own, A sends and B sends a moment later. A sent
// message takes its text out of every box: whatever the order of sends, answers and
// echoes, every text the agent gets and every text either box shows is one the user
// typed, whole, or the ending a window added to the shared text when the other's
// message took that text, and a text that did not go out goes out when its window
// sends again.
const ROUNDS = 20;
const spacing = (round: number) => Math.round((round * 150) / (ROUNDS - 1));

for (const windows of ["two pages of one context", "two contexts"] as const) {
  test(`${ROUNDS} rounds of two windows sending 0–150 ms apart (${windows}): nothing sent or kept is ever cut`, async ({ browser }) => {
    test.setTimeout(600_000);
    const { server } = agentServer("none");
    await server.prepare();
    await server.start();
    const contexts = [] as Awaited<ReturnType<typeof browser.newContext>>[];
    try {
      await acknowledgeFirstRun(server);
      const project = await registerProject(server);
      const { taskId, chatId } = await startTask(server, project.id, "Rename the files");
      await runsEnded(server, chatId);

      const first = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: "en-US" });
      contexts.push(first);
      let second = first;
      if (windows === "two contexts") {
        second = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: "en-US" });
        contexts.push(second);
      }
      const a = await first.newPage();
      const b = await second.newPage();
      const pages = { A: a, B: b };
      // What each page received of the draft and sent of it, told when a round goes wrong.
      const trail: string[] = [];
      const t0 = Date.now();
      for (const [name, page] of [["A", a], ["B", b]] as const) {
        page.on("websocket", (ws) => {
          if (!ws.url().includes("follow-up-draft")) return;
          ws.on("framereceived", (f) => {
            const m = /"prompt":("(?:[^"\\]|\\.)*").*?"queued":(true|false).*?"version":(\d+)(?:,"sent_version":(\d+))?/.exec(String(f.payload));
            if (m) trail.push(`${Date.now() - t0} ${name} draft v${m[3]}${m[4] ? ` sent at v${m[4]}` : ""}${m[2] === "true" ? " queued" : ""} ${m[1]}`);
          });
        });
        page.on("request", (r) => {
          if (r.url().includes("/follow-up")) trail.push(`${Date.now() - t0} ${name} ${r.method()} ${new URL(r.url()).pathname} ${r.postData() ?? ""}`);
        });
        page.on("response", (r) => {
          if (r.url().includes("/follow-up")) trail.push(`${Date.now() - t0} ${name} ${r.status()} ${new URL(r.url()).pathname}`);
        });
      }
      for (const page of [a, b]) {
        await page.goto(`${server.url}/tasks/${taskId}`);
        await expect(page.getByRole("button", { name: "Send", exact: true })).toBeVisible();
      }
      // A press of the composer's Send button, at once: of two pages of one context only
      // one is in front, and the other's clicks would wait for frames it does not draw.
      // The time it was pressed, by the machine's clock that both pages share.
      // With `holding`, only while the box holds that text (checked in the same step).
      const press = (page: typeof a, holding?: string) =>
        page.evaluate((holding) => {
          const button = document.querySelector<HTMLButtonElement>("form.composer button[type=submit]");
          const box = document.querySelector<HTMLTextAreaElement>("form.composer textarea");
          if (!button || button.disabled || (holding !== undefined && box?.value !== holding)) return null;
          button.click();
          return Date.now();
        }, holding);
      const delivered = async () => {
        const runs = await call<Run[]>(server, "GET", `/api/execution-processes?chat_id=${chatId}`);
        return runs.filter((r) => r.run_reason === "codingagent").slice(1).map((r) => r.executor_action.typ.prompt ?? "");
      };
      const spacings: number[] = [];
      let keptAndSentAgain = 0;

      for (let round = 0; round < ROUNDS; round++) {
        trail.length = 0;
        const base = `Please rename the file ${round}`;
        const texts = { A: `${base} to notes-from-A.md`, B: `${base} to notes-from-B.md` };
        const endings = { A: "to notes-from-A.md", B: "to notes-from-B.md" };
        const before = (await delivered()).length;
        const inputA = a.getByTestId("composer-input");
        const inputB = b.getByTestId("composer-input");
        await inputA.fill(base);
        await expect(inputB).toHaveValue(base);
        await expect(a.getByTestId("draft-state")).toHaveText("Draft saved");
        await inputA.fill(texts.A);
        await inputB.fill(texts.B);

        const [sentA, sentB] = await Promise.all([press(a), new Promise((r) => setTimeout(r, spacing(round))).then(() => press(b))]);
        expect(sentA !== null && sentB !== null, `round ${round}: a Send button was not there to press`).toBe(true);
        spacings.push(sentB! - sentA!);

        // Until both texts are out: every value either box shows is one typed, whole.
        const allowed = new Set(["", texts.A, texts.B, endings.A, endings.B]);
        const seen: string[] = [];
        // Presses of Send on a text kept: a second one after a refusal that said why.
        const resent = { A: 0, B: 0 };
        let state = "";
        await expect
          .poll(
            async () => {
              let settled = true;
              state = "";
              for (const [name, page] of Object.entries(pages) as ["A" | "B", typeof a][]) {
                const value = await page.getByTestId("composer-input").inputValue();
                seen.push(value);
                const queued = (await page.getByTestId("queued").count()) > 0;
                const said = await page.locator(".composer [role=alert], .composer [role=status]").allTextContents();
                state += `${name}: ${JSON.stringify(value)}${queued ? " queued" : ""} ${said.join(" | ")}; `;
                if (queued) settled = false;
                else if ((value === texts[name] || value === endings[name]) && resent[name] < 2) {
                  // Its own text, kept and not sent (said so, or refused): sending again sends it.
                  if ((await press(page, value)) !== null) resent[name]++;
                  settled = false;
                } else if (value !== "") settled = false;
              }
              const got = (await delivered()).slice(before);
              state += `delivered ${JSON.stringify(got)}`;
              return settled && got.length >= 2;
            },
            { timeout: 60_000, intervals: [50, 100, 200], message: `round ${round}` },
          )
          .toBe(true)
          .catch((e: unknown) => {
            throw new Error(`round ${round} did not settle: ${state}\n${trail.join("\n")}\n${String(e)}`);
          });
        await runsEnded(server, chatId);
        for (const value of seen) expect(allowed, `round ${round}: a box showed ${JSON.stringify(value)}`).toContain(value);
        const got = (await delivered()).slice(before);
        expect(got.length, `round ${round}: what the agent got ${JSON.stringify(got)}\n${trail.join("\n")}`).toBe(2);
        for (const name of ["A", "B"] as const) {
          const own = got.filter((text) => text === texts[name] || text === endings[name]);
          expect(own.length, `round ${round}: ${name}'s text in what the agent got ${JSON.stringify(got)}\n${trail.join("\n")}`).toBe(1);
        }
        if (resent.A || resent.B) keptAndSentAgain++;
        await expect(a.getByTestId("draft-state")).toHaveText("Draft saved");
        await expect(b.getByTestId("draft-state")).toHaveText("Draft saved");
      }
      const sorted = [...spacings].sort((x, y) => x - y);
      console.log(
        `${windows}: ${ROUNDS} rounds passed; send spacing min ${sorted[0]} ms, median ${sorted[Math.floor(sorted.length / 2)]} ms, max ${sorted[sorted.length - 1]} ms; ` +
          `${keptAndSentAgain} rounds had a text kept and sent again`,
      );
    } finally {
      for (const c of contexts) await c.close();
      await server.dispose();
    }
  });
}

test("a window whose own text was not part of another window's message keeps it without the text that went out, says so, and sends it", async ({ browser }) => {
  const { server } = agentServer("none");
  await server.prepare();
  await server.start();
  try {
    await acknowledgeFirstRun(server);
    const project = await registerProject(server);
    const { taskId, chatId } = await startTask(server, project.id, "Rename one file");
    await runsEnded(server, chatId);
    const a = await openWindow(browser, `${server.url}/tasks/${taskId}`);
    const b = await openWindow(browser, `${server.url}/tasks/${taskId}`);
    const inputA = a.getByTestId("composer-input");
    const inputB = b.getByTestId("composer-input");
    await inputA.fill("Please rename the file 0");
    await expect(inputB).toHaveValue("Please rename the file 0");
    await inputA.fill("Please rename the file 0 to notes-from-A.md");
    await inputB.fill("Please rename the file 0 to notes-from-B.md");
    await a.getByRole("button", { name: "Send", exact: true }).click();

    // The shared start went out with A's message: B keeps what it added, which is the
    // shared draft again, shown by the sending window too; B says it was not sent,
    // and goes on saying it while the user types on.
    await expect(inputA).toHaveValue("to notes-from-B.md");
    await expect(inputB).toHaveValue("to notes-from-B.md");
    await expect(b.getByTestId("not-sent")).toHaveText(/Yours was not part of it/);
    await inputB.press("End");
    await inputB.pressSequentially(", please");
    await expect(b.getByTestId("not-sent")).toBeVisible();
    await runsEnded(server, chatId);
    await b.getByRole("button", { name: "Send", exact: true }).click();
    await expect(inputB).toHaveValue("");
    await expect(b.getByTestId("not-sent")).toHaveCount(0);
    await runsEnded(server, chatId);
    const runs = await call<Run[]>(server, "GET", `/api/execution-processes?chat_id=${chatId}`);
    const followUps = runs.filter((r) => r.run_reason === "codingagent").slice(1).map((r) => r.executor_action.typ.prompt);
    expect(followUps).toEqual(["Please rename the file 0 to notes-from-A.md", "to notes-from-B.md, please"]);
  } finally {
    await server.dispose();
  }
});

// Both windows type their own ending of a shared text at the same moment, a key at a
// time, each window's saves crossing the other's; two seconds in, its ending typed, A
// sends. Whatever
// the draft merged meanwhile, no text the agent gets holds a word twice, and every
// ending typed reaches the agent whole, in A's text or when B sends what it kept.
for (const windows of ["two pages of one context", "two contexts"] as const) {
  test(`${ROUNDS} rounds of two windows typing at once (${windows}): no word doubled or lost`, async ({ browser }) => {
    test.setTimeout(900_000);
    const { server } = agentServer("none");
    await server.prepare();
    await server.start();
    const contexts = [] as Awaited<ReturnType<typeof browser.newContext>>[];
    try {
      await acknowledgeFirstRun(server);
      const project = await registerProject(server);
      const { taskId, chatId } = await startTask(server, project.id, "Type together");
      await runsEnded(server, chatId);
      const first = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: "en-US" });
      contexts.push(first);
      let second = first;
      if (windows === "two contexts") {
        second = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: "en-US" });
        contexts.push(second);
      }
      const a = await first.newPage();
      const b = await second.newPage();
      for (const page of [a, b]) {
        await page.goto(`${server.url}/tasks/${taskId}`);
        await expect(page.getByRole("button", { name: "Send", exact: true })).toBeVisible();
      }
      const press = (page: typeof a) =>
        page.evaluate(() => {
          const button = document.querySelector<HTMLButtonElement>("form.composer button[type=submit]");
          if (!button || button.disabled) return false;
          button.click();
          return true;
        });
      const delivered = async () => {
        const runs = await call<Run[]>(server, "GET", `/api/execution-processes?chat_id=${chatId}`);
        return runs.filter((r) => r.run_reason === "codingagent").slice(1).map((r) => r.executor_action.typ.prompt ?? "");
      };
      // The same keystroke timings on every run of the test.
      let seed = 20_260_063;
      const random = () => {
        seed = (seed * 1_103_515_245 + 12_345) % 2_147_483_648;
        return seed / 2_147_483_648;
      };
      const typeSlowly = async (page: typeof a, text: string) => {
        await page.getByTestId("composer-input").focus();
        for (const ch of text) {
          await page.keyboard.type(ch);
          await new Promise((r) => setTimeout(r, 20 + Math.floor(random() * 130)));
        }
      };
      let merged = 0;
      const settledAfter: number[] = [];
      for (let round = 0; round < ROUNDS; round++) {
        const base = `Merge round ${round}: rename the file`;
        const endings = { A: " to notes-from-A.md", B: " to notes-from-B.md" };
        const before = (await delivered()).length;
        const inputA = a.getByTestId("composer-input");
        const inputB = b.getByTestId("composer-input");
        await inputA.fill(base);
        await expect(inputB).toHaveValue(base);
        await expect(a.getByTestId("draft-state")).toHaveText("Draft saved");
        await expect(b.getByTestId("draft-state")).toHaveText("Draft saved");
        await inputA.press("End");
        await inputB.press("End");

        const boxes: string[] = [];
        const typingA = typeSlowly(a, endings.A);
        const typingB = typeSlowly(b, endings.B);
        // A presses Send two seconds in, once its own ending is typed; B may still type.
        await Promise.all([new Promise((r) => setTimeout(r, 2000)), typingA]);
        boxes.push(await inputA.inputValue(), await inputB.inputValue());
        const pressed = Date.now();
        await press(a);
        await typingB;
        // Until every text is out: a window that still holds text sends it once it can.
        await expect
          .poll(
            async () => {
              let settled = true;
              for (const page of [a, b]) {
                const value = await page.getByTestId("composer-input").inputValue();
                boxes.push(value);
                if ((await page.getByTestId("queued").count()) > 0) settled = false;
                else if (value.trim() !== "") {
                  settled = false;
                  await press(page);
                }
              }
              return settled;
            },
            { timeout: 60_000, intervals: [100, 200, 400], message: `round ${round}` },
          )
          .toBe(true);
        settledAfter.push(Date.now() - pressed);
        await runsEnded(server, chatId);
        const got = (await delivered()).slice(before);
        const words = (text: string) => text.split(/\s+/).filter((w) => /notes-from-[AB]\.md|^round$/.test(w));
        for (const text of [...got, ...boxes]) {
          const seen = words(text);
          expect(new Set(seen).size, `round ${round}: a word twice in ${JSON.stringify(text)}; delivered ${JSON.stringify(got)}`).toBe(seen.length);
        }
        for (const name of ["A", "B"] as const) {
          expect(got.some((text) => text.includes(`${base}${endings[name]}`) || text.includes(endings[name].trim())), `round ${round}: ${name}'s ending was lost: ${JSON.stringify(got)}`).toBe(true);
        }
        if (got.some((text) => text.includes("notes-from-A.md") && text.includes("notes-from-B.md"))) merged++;
        await expect(a.getByTestId("draft-state")).toHaveText("Draft saved");
        await expect(b.getByTestId("draft-state")).toHaveText("Draft saved");
      }
      console.log(`${windows}: ${ROUNDS} rounds of typing at once passed; ${merged} rounds sent both endings in one text; every text out ${fmt(settledAfter)} after A's Send`);
    } finally {
      for (const c of contexts) await c.close();
      await server.dispose();
    }
  });
}
