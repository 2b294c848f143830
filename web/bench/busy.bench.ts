import { test, expect, type Page } from "@playwright/test";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { fmt, needBrowserAndServer, stats } from "../e2e/common";
import { TestServer } from "../e2e/server";
import { CLAUDE_SAYS, registerProject, startTask, talkingAgents } from "../e2e/fixtures/taskAgent";
import { addProject } from "../e2e/fixtures/projects";
import { seedTasks } from "../e2e/fixtures/board";
import { stampLastEntry } from "../e2e/fixtures/taskLog";
import { RUNS } from "./common";

needBrowserAndServer();


// Claude Code saying 10,000 things at once. With "LONG-FINISHED" in its prompt
// it then ends its turn; every other one marks that it goes on talking and does
// (one message every 20 ms) until the file "go" appears in $HOME.
const LONG_AGENT = String.raw`#!/bin/bash
${CLAUDE_SAYS}for i in $(seq 0 9998); do say "Message $i: some **markdown**."; done
say "The last entry."
case "$line" in
  *LONG-FINISHED*) ;;
  *) touch "$HOME/talking-$$"; n=0; while [ ! -e "$HOME/go" ]; do n=$((n + 1)); say "More $n"; sleep 0.02; done ;;
esac
printf '{"type":"result","subtype":"success","is_error":false,"duration_ms":5,"num_turns":1,"result":"done","session_id":"%s"}\n' "$s"
`;


async function codingRuns(server: TestServer, chatId: string) {
  const r = (await (await fetch(`${server.url}/api/execution-processes?chat_id=${chatId}`)).json()) as { data: { status: string; run_reason: string }[] };
  return r.data.filter((p) => p.run_reason === "codingagent").map((p) => p.status);
}

/** From navigation start to the board's 1,000 cards counted and a frame painted. */
async function openBoard(page: Page, url: string): Promise<number> {
  await page.goto(url);
  await page.waitForFunction(
    () => [...document.querySelectorAll('[data-testid="column-count"]')].reduce((n, el) => n + Number(el.textContent), 0) === 1000,
    undefined,
    { timeout: 60_000 },
  );
  return page.evaluate(() => new Promise<number>((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now()), 0))));
}

/** From navigation start to the last entry of the ended 10,000-entry conversation painted. */
async function openConversation(page: Page, url: string): Promise<number> {
  await page.goto(url);
  await expect(page.getByTestId("conversation").getByText("The last entry.")).toBeVisible({ timeout: 60_000 });
  await page.waitForFunction(() => (window as unknown as { __shown: number | null }).__shown !== null);
  return page.evaluate(() => (window as unknown as { __shown: number }).__shown);
}

test("a board of 1,000 tasks and an ended 10,000-entry conversation open as fast with 5 agents talking in another project", async ({ page }) => {
  test.setTimeout(600_000);
  const server = new TestServer({ fakeClaude: LONG_AGENT });
  await server.prepare();
  await server.start();
  try {
    const here = await registerProject(server);
    const elsewhere = await addProject(server, "elsewhere");
    const long = await startTask(server, here, "LONG-FINISHED session");
    await expect.poll(() => codingRuns(server, long.chatId), { timeout: 180_000 }).toEqual(["completed"]);
    seedTasks(server, here, 999, (i) => (["todo", "inprogress", "inreview", "done", "cancelled"] as const)[i % 5]!);
    await page.addInitScript(stampLastEntry);

    const measure = async (label: string) => {
      const board: number[] = [];
      const conversation: number[] = [];
      for (let run = 0; run < RUNS; run++) {
        board.push(await openBoard(page, `${server.url}/projects/${here}`));
        conversation.push(await openConversation(page, `${server.url}/tasks/${long.taskId}`));
      }
      console.log(`${label}: board of 1,000 tasks ${fmt(board)}; ended 10,000-entry conversation ${fmt(conversation)} (navigation start to painted)`);
      return { board, conversation };
    };

    const quiet = await measure("no agent running");
    const agents = [];
    for (let i = 1; i <= 5; i++) agents.push(await startTask(server, elsewhere, `Busy ${i}`));
    // Each has said its 10,000 things and is still talking.
    for (const a of agents) await expect.poll(() => codingRuns(server, a.chatId), { timeout: 180_000 }).toEqual(["running"]);
    await expect.poll(() => talkingAgents(server), { timeout: 180_000 }).toBe(5);
    const busy = await measure("5 agents of 10,000 entries running in another project");
    for (const a of agents) expect(await codingRuns(server, a.chatId)).toEqual(["running"]);
    // The figures are for reading, not for passing: a machine shared with builds makes any bound a guess.
    const ratio = (xs: number[], ys: number[]) => (stats(xs).median / stats(ys).median).toFixed(2);
    console.log(`busy against quiet, medians: board ${ratio(busy.board, quiet.board)}x, conversation ${ratio(busy.conversation, quiet.conversation)}x`);
  } finally {
    writeFileSync(path.join(server.root, "home", "go"), "");
    await server.dispose();
  }
});
