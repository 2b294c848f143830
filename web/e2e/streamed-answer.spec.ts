import { test, expect, type Page } from "@playwright/test";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { needBrowserAndServer, openWindow } from "./common";
import { TestServer } from "./server";
import { CLAUDE_HANDSHAKE, registerProject, startTask } from "./fixtures/taskAgent";

needBrowserAndServer();

// Claude Code streaming one long answer as its deltas (the stream file it is given),
// then its whole message and the end of its turn.
const STREAMING_AGENT = String.raw`#!/bin/bash
${CLAUDE_HANDSHAKE}cat "$FAKE_STREAM"
printf '{"type":"result","subtype":"success","is_error":false,"duration_ms":5,"num_turns":1,"result":"done","session_id":"fake-session"}\n'
`;

const BLOCKS = 10;
const code = (n: number) => `def block_${n}():\n    return "line ${n} of the answer"\n`;

/** About 100 KB of markdown: prose with ten Python blocks between, and a last sentence. */
function answerText(): string {
  let text = "";
  for (let n = 0; n < BLOCKS; n++) {
    for (let i = 0; text.length < (n + 1) * 10_000 - 200; i++) text += `Paragraph ${n}.${i} says something about the code. `;
    text += "\n\n```python\n" + code(n) + "```\n\n";
  }
  return text + "The end of the answer.";
}

/** The answer as Claude Code streams it: deltas of 100 characters, cut wherever they fall. */
function streamOf(text: string): string {
  const s = (o: unknown) => JSON.stringify(o) + "\n";
  const session = { session_id: "fake-session" };
  let out = s({ type: "system", subtype: "init", cwd: "/", tools: [], model: "fake", ...session });
  out += s({ type: "stream_event", event: { type: "message_start", message: { id: "msg_1", type: "message", role: "assistant", model: "fake", content: [] } }, ...session });
  out += s({ type: "stream_event", event: { type: "content_block_start", index: 0, content_block: { type: "text", text: "" } }, ...session });
  for (let at = 0; at < text.length; at += 100)
    out += s({ type: "stream_event", event: { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: text.slice(at, at + 100) } }, ...session });
  out += s({ type: "stream_event", event: { type: "content_block_stop", index: 0 }, ...session });
  out += s({ type: "assistant", message: { id: "msg_1", type: "message", role: "assistant", model: "fake", content: [{ type: "text", text }] }, ...session });
  out += s({ type: "stream_event", event: { type: "message_stop" }, ...session });
  return out;
}

async function expectOneWholeAnswer(page: Page) {
  const answers = page.getByTestId("conversation").getByTestId("assistant-message");
  await expect(answers.last()).toContainText("The end of the answer.", { timeout: 60_000 });
  await expect(answers).toHaveCount(1);
  const blocks = answers.locator("pre code");
  await expect(blocks).toHaveCount(BLOCKS);
  for (let n = 0; n < BLOCKS; n++) await expect(blocks.nth(n)).toHaveText(code(n));
  await expect(answers).toContainText("The end of the answer.");
  // No code shown as prose: the fences are read, not printed.
  await expect(answers).not.toContainText("```");
}

test("a streamed 100 KB answer with code blocks reads as one message whose blocks are whole, live and after a reload", async ({ browser }) => {
  test.setTimeout(180_000);
  const server = new TestServer({ fakeClaude: STREAMING_AGENT });
  await server.prepare();
  const file = path.join(server.root, "stream.jsonl");
  writeFileSync(file, streamOf(answerText()));
  server.extraEnv.FAKE_STREAM = file;
  await server.start();
  try {
    const projectId = await registerProject(server);
    const started = await startTask(server, projectId, "Explain the code");
    const page = await openWindow(browser, `${server.url}/tasks/${started.taskId}`);
    await expectOneWholeAnswer(page);
    // Read again once the run has ended and its log is let go of: the conversation
    // rebuilt from the stored log.
    await expect
      .poll(async () => {
        const r = await fetch(`${server.url}/api/execution-processes?chat_id=${started.chatId}`);
        return ((await r.json()) as { data: { status: string }[] }).data.map((p) => p.status);
      }, { timeout: 60_000 })
      .toEqual(["completed"]);
    await page.reload();
    await expectOneWholeAnswer(page);
  } finally {
    await server.dispose();
  }
});
