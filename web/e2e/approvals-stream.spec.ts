import { test, expect, type Page } from "@playwright/test";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { holdsFor, needBrowserAndServer, openWindow } from "./common";
import { TestServer } from "./server";
import { CLAUDE_SAYS, registerProject, startTask, talkingAgents } from "./fixtures/taskAgent";
import { addProject } from "./fixtures/projects";

needBrowserAndServer();

// Claude Code in two moods, chosen by the task's prompt: one asks for
// permission to run a command and waits for the answer; every other one talks
// without pause (3,000 messages at once, then, once it has marked that it goes on
// talking, one every 20 ms) until the file "go" appears in $HOME.
const MIXED_AGENT = String.raw`#!/bin/bash
${CLAUDE_SAYS}case "$line" in
  *ASK-FIRST*)
    say "I need to run a command."
    printf '{"type":"assistant","message":{"id":"t-rm","type":"message","role":"assistant","model":"fake","content":[{"type":"tool_use","id":"toolu_rm","name":"Bash","input":{"command":"rm -rf build"}}]},"session_id":"%s"}\n' "$s"
    printf '{"type":"control_request","request_id":"perm-1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"rm -rf build"},"tool_use_id":"toolu_rm"}}\n'
    while IFS= read -r reply; do
      case "$reply" in *'"perm-1"'*) break ;; esac
    done
    say "Understood." ;;
  *)
    for i in $(seq 1 3000); do say "Chatter $i"; done
    touch "$HOME/talking-$$"
    n=0
    while [ ! -e "$HOME/go" ]; do [ -d "$HOME" ] || exit 0; n=$((n + 1)); say "More chatter $n"; sleep 0.02; done ;;
esac
printf '{"type":"result","subtype":"success","is_error":false,"duration_ms":5,"num_turns":1,"result":"done","session_id":"%s"}\n' "$s"
`;

/** Counts the WebSocket frames the page receives, and which streams it opened. */
function countFrames(page: Page) {
  const seen = { frames: 0, bytes: 0, urls: [] as string[] };
  page.on("websocket", (ws) => {
    seen.urls.push(new URL(ws.url()).pathname);
    ws.on("framereceived", (f) => {
      seen.frames++;
      seen.bytes += typeof f.payload === "string" ? f.payload.length : f.payload.byteLength;
    });
  });
  return seen;
}

test("a board of one project reads none of the conversations running in another, and the header still shows their pending approval", async ({ browser }) => {
  test.setTimeout(180_000);
  const server = new TestServer({ fakeClaude: MIXED_AGENT });
  await server.prepare();
  await server.start();
  try {
    const busy = await registerProject(server);
    const quiet = await addProject(server, "quiet");
    for (let i = 1; i <= 3; i++) await startTask(server, busy, `Chatty ${i}`);
    const asking = await startTask(server, busy, "ASK-FIRST before removing the build");

    const page = await openWindow(browser, "about:blank");
    const seen = countFrames(page);
    await page.goto(`${server.url}/projects/${quiet}`);
    await expect(page.getByTestId("board")).toBeVisible();
    const indicator = page.getByTestId("pending-approvals");
    await expect(indicator).toHaveText("1 waiting for approval", { timeout: 30_000 });

    // Four seconds of the three agents talking in the other project, past their first burst.
    await expect.poll(() => talkingAgents(server), { timeout: 60_000 }).toBe(3);
    const before = seen.frames;
    await holdsFor(4000, () => {
      expect(seen.urls.filter((u) => u.includes("normalized-logs"))).toEqual([]);
      expect(seen.frames).toBeLessThan(40);
    });
    console.log(`unrelated board: ${seen.frames} frames (${seen.bytes} bytes) from ${seen.urls.join(", ")}; ${seen.frames - before} in the last 4 s`);

    // The indicator leads to the task that waits.
    await indicator.click();
    const item = page.getByRole("list", { name: "Tool uses waiting for approval" }).getByRole("link");
    await expect(item).toContainText("ASK-FIRST before removing the build");
    await expect(item).toContainText("Bash");
    // Esc from inside the list gives the focus back to the indicator.
    await item.focus();
    await page.keyboard.press("Escape");
    await expect(item).toHaveCount(0);
    await expect(indicator).toBeFocused();
    await indicator.click();
    await item.click();
    await expect(page).toHaveURL(new RegExp(`/tasks/${asking.taskId}$`));

    // On its own board the card says what it waits for, not just that it runs.
    await page.goto(`${server.url}/projects/${busy}`);
    const card = page.getByTestId("task-card").filter({ hasText: "ASK-FIRST" });
    await expect(card.getByTestId("waiting")).toHaveText("1 step waits for your approval", { timeout: 30_000 });
    await expect(card.getByTestId("running")).toHaveCount(0);
    await expect(page.getByTestId("task-card").filter({ hasText: "Chatty 1" }).getByTestId("running")).toBeVisible();

    // Answered from the task page, the approval leaves every header.
    await page.goto(`${server.url}/tasks/${asking.taskId}`);
    await page.getByTestId("approval").getByRole("button", { name: "Approve" }).click();
    await expect(indicator).toHaveCount(0, { timeout: 30_000 });
  } finally {
    writeFileSync(path.join(server.root, "home", "go"), "");
    await server.dispose();
  }
});
