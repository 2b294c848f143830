// Measures, for each agent, what one run costs as a conversation: the bytes of the live
// normalized-log WebSocket, of the GET of the ended process, and of both again after a
// restart (rebuilt from the stored log), with the server's peak resident memory
// meanwhile. By default the run writes N MB of plain lines on standard output and N MB
// of "ERROR …" lines on standard error; with --own it writes N MB of one answer in the
// agent's own streaming format (Claude Code's and Amp's stream-JSON deltas, Codex's
// app-server notifications, ACP session updates for Gemini and Qwen Code, Cursor's and
// KivCLI's stream-json, OpenCode's share-sync parts, Copilot's text), deltas of 10 to
// 200 bytes, played by the fakes of the executor tests.
// With --memory it measures a long run's memory instead of the restart: the peak
// resident memory from the start to the end of the run and the resident memory 5 s
// after it, beside the bytes written and the conversation's, and how long the GET of
// the ended process takes to answer (a 413 past its limit).
// Run: node --experimental-websocket bench/conversation_size.mjs build/release/src/orvanta [MB] [--own] [--memory] [agents...]
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { CLAUDE_HANDSHAKE, Server, call, freePort, sleep } from "./server_harness.mjs";

const binary = process.argv[2];
const mb = Number(process.argv[3] ?? "1");
const rest = process.argv.slice(4);
const own = rest.includes("--own");
const memory = rest.includes("--memory");
const all = ["CLAUDE_CODE", "CODEX", "GEMINI", "QWEN_CODE", "CURSOR", "AMP", "COPILOT", "OPENCODE", "KIV_CLI"];
const named = rest.filter((a) => a !== "--own" && a !== "--memory");
const agents = named.length > 0 ? named : all;
const source = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const fakes = path.join(source, "tests", "executors", "data");
const acpSdk = path.join(source, ".cache", "npm", "acp-sdk", "node_modules", "@agentclientprotocol", "sdk", "dist", "acp.js");

const FAKE = `#!/bin/bash
sleep "\${FAKE_DELAY:-2}"
perl -e '
  $| = 0;
  my $n = int($ARGV[0] * 1024 * 1024);
  my ($o, $e) = (0, 0);
  my $i = 0;
  open(my $err, ">&", \\*STDERR) or die;
  while ($o < $n || $e < $n) {
    if ($o < $n) { my $l = sprintf("plain console line %08d of the agent output, some words to fill it up\\n", $i); print STDOUT $l; $o += length $l; }
    if ($e < $n) { my $l = sprintf("ERROR something failed at step %08d, with a reason written out\\n", $i); print $err $l; $e += length $l; }
    $i++;
  }
' "$FAKE_MB"
exit 0
`;

// Claude Code's start-up: every control request answered, up to the prompt; then the turn.
const CLAUDE_STREAMING = `#!/bin/bash
${CLAUDE_HANDSHAKE}exec cat "$FAKE_STREAM"
`;

// An agent that reads its prompt on standard input and then writes its turn.
const PROMPTED_STREAMING = `#!/bin/bash
cat > /dev/null
exec cat "$FAKE_STREAM"
`;

// The delta sizes: 10 to 200 bytes, in a fixed order that looks random.
const deltaSize = (n) => 10 + (Number((BigInt(n) * 2654435761n) >> 7n) % 191);
function piece(n, size) {
  let out = "";
  while (out.length < size) out += `w${n} `;
  return out.slice(0, size);
}

/** `bytes` of lines, `line(text)` for each delta, framed by `head` and `tail(whole text)`. */
function deltas(bytes, head, line, tail = () => "") {
  const parts = [head];
  let written = head.length;
  let text = "";
  for (let n = 0; written < bytes; n++) {
    const p = piece(n, deltaSize(n));
    text += p;
    const l = line(p) + "\n";
    parts.push(l);
    written += l.length;
  }
  parts.push(tail(text));
  return parts.join("");
}

const j = (o) => JSON.stringify(o);
const claudeStream = (bytes) => {
  const s = { session_id: "bench-session" };
  return deltas(
    bytes,
    j({ type: "system", subtype: "init", cwd: "/", tools: [], model: "fake", ...s }) + "\n" +
      j({ type: "stream_event", event: { type: "message_start", message: { id: "msg_1", type: "message", role: "assistant", model: "fake", content: [] } }, ...s }) + "\n" +
      j({ type: "stream_event", event: { type: "content_block_start", index: 0, content_block: { type: "text", text: "" } }, ...s }) + "\n",
    (t) => j({ type: "stream_event", event: { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: t } }, ...s, parent_tool_use_id: null, uuid: "0b3c1f2e-8d4a-4b6c-9e1f-2a3b4c5d6e7f" }),
    (text) =>
      j({ type: "stream_event", event: { type: "content_block_stop", index: 0 }, ...s }) + "\n" +
      j({ type: "assistant", message: { id: "msg_1", type: "message", role: "assistant", model: "fake", content: [{ type: "text", text }] }, ...s }) + "\n" +
      j({ type: "stream_event", event: { type: "message_stop" }, ...s }) + "\n" +
      j({ type: "result", subtype: "success", is_error: false, duration_ms: 5, num_turns: 1, result: "done", ...s }) + "\n",
  );
};
const codexScript = (bytes) => {
  const event = (msg) => j({ method: `codex/event/${msg.type}`, params: { id: "0", msg, conversationId: "@CONV@" } });
  return deltas(bytes, "", (t) => event({ type: "agent_message_delta", delta: t }), (text) =>
    event({ type: "agent_message", message: text }) + "\n" + event({ type: "task_complete", last_agent_message: "done" }) + "\n");
};
const cursorStream = (bytes) =>
  deltas(bytes, j({ type: "system", subtype: "init", session_id: "c1", model: "auto" }) + "\n",
    (t) => j({ type: "assistant", message: { role: "assistant", content: [{ type: "text", text: t }] }, session_id: "c1" }),
    () => j({ type: "result", subtype: "success", is_error: false, result: "ok", session_id: "c1" }) + "\n");
const kivStream = (bytes) =>
  deltas(bytes, j({ type: "system", subtype: "init", session_id: "k1", model: "auto" }) + "\n",
    (t) => j({ type: "assistant", message: { content: [{ type: "text", text: t }] }, session_id: "k1" }),
    () => j({ type: "result", subtype: "success", result: "done", session_id: "k1" }) + "\n");
// The chunk texts alone (ACP session updates, OpenCode parts); their framing is the fakes'.
const texts = (bytes, frame) => deltas(bytes, "", (t) => j(t) + " ".repeat(frame)).replace(/ +\n/g, "\n");
const copilotText = (bytes) => deltas(bytes, "", (t) => t);

/** The profile settings and environment that make `agent` write its own format. */
function ownFormat(agent, root) {
  const stream = path.join(root, "stream");
  const script = (name, text) => {
    const file = path.join(root, name);
    writeFileSync(file, text);
    chmodSync(file, 0o755);
    return file;
  };
  const bytes = mb * 1024 * 1024;
  switch (agent) {
    case "CLAUDE_CODE":
      writeFileSync(stream, claudeStream(bytes));
      return { settings: { base_command_override: script("fake-claude", CLAUDE_STREAMING), dangerously_skip_permissions: true }, env: { FAKE_STREAM: stream } };
    case "AMP":
      writeFileSync(stream, claudeStream(bytes));
      return { settings: { base_command_override: `/bin/sh '${fakes}/amp/fake_amp.sh'` }, env: { FAKE_STREAM: stream } };
    case "CURSOR":
      writeFileSync(stream, cursorStream(bytes));
      return { settings: { base_command_override: script("fake-cursor", PROMPTED_STREAMING) }, env: { FAKE_STREAM: stream } };
    case "KIV_CLI":
      writeFileSync(stream, kivStream(bytes));
      return { settings: { base_command_override: `/bin/sh '${fakes}/kivcli/palvirex'` }, env: { FAKE_STREAM: stream } };
    case "COPILOT":
      writeFileSync(stream, copilotText(bytes));
      return { settings: { base_command_override: `/bin/sh '${fakes}/copilot/fake_copilot.sh'` }, env: { FAKE_STREAM: stream } };
    case "CODEX":
      writeFileSync(stream, codexScript(bytes));
      return { settings: { base_command_override: `/usr/bin/python3 '${fakes}/codex/fake_app_server.py'` }, env: { FAKE_CODEX_SCRIPT: stream, FAKE_CODEX_LOG: "/dev/null" } };
    case "GEMINI":
    case "QWEN_CODE":
      // Each update costs the harness's line of about 40 bytes around its text.
      writeFileSync(stream, texts(bytes, 40));
      return { settings: { base_command_override: `node '${fakes}/acp/fake_acp_agent.mjs'` }, env: { ACP_SDK: acpSdk, FAKE_ACP_LOG: "/dev/null", FAKE_ACP_MODE: "stream", FAKE_ACP_STREAM: stream } };
    case "OPENCODE":
      // Each part costs its share line of about 200 bytes around its text.
      writeFileSync(stream, texts(bytes, 200));
      return { settings: { base_command_override: `/usr/bin/python3 '${fakes}/opencode/fake_opencode.py'` }, env: { FAKE_OPENCODE_PARTS: stream } };
  }
  throw new Error(`no fake writes ${agent}'s own format`);
}

/** Every frame of the normalized-log socket until it closes: [bytes, frames]. */
function readSocket(server, id, timeoutMs = 600_000) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`${server.url.replace("http", "ws")}/api/execution-processes/${id}/normalized-logs/ws`);
    let bytes = 0, frames = 0;
    const t = setTimeout(() => { ws.close(); reject(new Error("socket timed out")); }, timeoutMs);
    ws.onmessage = (m) => {
      frames++;
      bytes += typeof m.data === "string" ? Buffer.byteLength(m.data) : m.data.byteLength ?? m.data.size;
      if (typeof m.data === "string" && m.data.startsWith('{"finished":true')) ws.close();
    };
    ws.onclose = () => { clearTimeout(t); resolve([bytes, frames]); };
    ws.onerror = () => {};
  });
}

async function getBytes(server, id) {
  const r = await fetch(`${server.url}/api/execution-processes/${id}/normalized-logs`);
  const b = Buffer.from(await r.arrayBuffer());
  let entries = -1;
  try { const j = JSON.parse(b.toString()); entries = Array.isArray(j.data) ? j.data.length : (j.data?.entries?.length ?? -1); } catch {}
  return [b.length, r.status, entries];
}

async function one(agent) {
  const root = mkdtempSync(path.join(tmpdir(), "convsize-"));
  for (const d of ["home", "data/orvanta", "config", "cache", "state", "tmp", "repo"]) mkdirSync(path.join(root, d), { recursive: true });
  let settings;
  let extra = {};
  if (own) {
    ({ settings, env: extra } = ownFormat(agent, root));
  } else {
    const fake = path.join(root, "fake-agent");
    writeFileSync(fake, FAKE);
    chmodSync(fake, 0o755);
    settings = { base_command_override: fake };
  }
  writeFileSync(path.join(root, "data/orvanta/profiles.json"),
    JSON.stringify({ executors: { [agent]: { DEFAULT: { [agent]: settings } } } }));
  const server = new Server(binary, root, await freePort(), { FAKE_MB: String(mb), PALVIREX_ACCESS_TOKEN: "stand-in-token", FAKE_AGENT_LOG: "/dev/null", ...extra });
  execFileSync("/bin/sh", ["-c", "git init -q -b main && echo base > README.md && git add README.md && git commit -q -m init"], { cwd: path.join(root, "repo"), env: server.env() });
  await server.start();
  try {
    const info = await call(server, "GET", "/api/info");
    await call(server, "PUT", "/api/config", { ...info.config, disclaimer_acknowledged: true, onboarding_acknowledged: true, telemetry_acknowledged: true });
    const project = await call(server, "POST", "/api/projects", { name: "demo", icon: "", git_repo_path: path.join(root, "repo"), use_existing_repo: true, setup_script: null, dev_script: null, cleanup_script: null, copy_files: null, rule_folders: null, always_included_rules: null });
    const started = await call(server, "POST", "/api/tasks/create-and-start-chat", {
      task: { project_id: project.id, title: "t", description: "d", parent_chat_id: null, image_ids: null, workflow_id: "default-auto-workflow", auto_start_next_step: false, default_executor_profile_id: { executor: agent } },
      base_branch: "main",
    });
    let proc = null;
    for (let i = 0; i < 400 && !proc; i++) {
      const ps = await call(server, "GET", `/api/execution-processes?chat_id=${started.chat_id}`);
      proc = ps.find((p) => p.run_reason === "codingagent") ?? null;
      if (!proc) await sleep(25);
    }
    if (!proc) throw new Error("no coding agent process");
    const live = await readSocket(server, proc.id);
    for (let i = 0; i < 2000; i++) {
      const ps = await call(server, "GET", `/api/execution-processes?chat_id=${started.chat_id}`);
      if (ps.find((p) => p.id === proc.id).status !== "running") break;
      await sleep(50);
    }
    if (memory) {
      const written = (own ? 1 : 2) * mb * 1024 * 1024;
      const during = server.peak;
      server.peak = 0;
      await sleep(5000);
      const after = server.rss();
      const asked = performance.now();
      const get = await getBytes(server, proc.id);
      const answered = performance.now() - asked;
      const MB = (x) => (x / 1024 / 1024).toFixed(0);
      console.log(`${agent.padEnd(12)} written ${MB(written)} MB  conversation ${MB(live[0])} MB  peak RSS during ${during.toFixed(0)} MB (${(during / (written / 1024 / 1024)).toFixed(2)}x written)  RSS 5 s after ${after.toFixed(0)} MB (${(after / (live[0] / 1024 / 1024)).toFixed(2)}x conversation)  GET ${get[1]} in ${answered.toFixed(0)} ms`);
      return;
    }
    const get = await getBytes(server, proc.id);
    const peakLive = server.peak;
    await server.stop();
    await server.start();
    const rebuilt = await readSocket(server, proc.id);
    const getAfter = await getBytes(server, proc.id);
    const peakRebuilt = server.peak;
    const written = (own ? 1 : 2) * mb * 1024 * 1024;
    const r = (x) => (x / written).toFixed(2);
    console.log(`${agent.padEnd(12)} live ${r(live[0])}x (${live[1]} frames)  get ${r(get[0])}x [${get[1]}, ${get[2]} entries]  rebuilt ws ${r(rebuilt[0])}x (${rebuilt[1]} frames)  get after restart ${r(getAfter[0])}x [${getAfter[1]}]  peak RSS ${peakLive.toFixed(0)} / ${peakRebuilt.toFixed(0)} MB`);
  } finally {
    await server.stop().catch(() => {});
    rmSync(root, { recursive: true, force: true });
  }
}

for (const a of agents) {
  try { await one(a); } catch (e) { console.log(`${a}: ${e.message}`); }
}
