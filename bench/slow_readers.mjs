// Measures a run's conversation at size beside slow and idle readers, on a real server:
//   codex MB      a fake Codex app server sends MB of JSON-RPC notifications (agent
//                 messages and their deltas); entries of the live conversation (a socket
//                 reading from the start), of the GET once ended, and of the rebuild after
//                 a restart (socket and GET), with peak memory
//   idle MB N     a run of MB of plain and of error lines has ended and the server was
//                 restarted; N normalized-log sockets, then N raw-log sockets, that read
//                 nothing: resident memory before, with them, and the sockets still open
//   long LINES    a run of LINES standard-output and LINES standard-error lines of about
//                 1 KB, rebuilt after a restart: entries, the first and the last line
//                 the conversation shows, peak memory of the rebuild and memory once it
//                 is rebuilt while a reader that reads nothing holds it
// Run: node --experimental-websocket bench/slow_readers.mjs build/release/src/orvanta codex 50
import { spawn, execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync, createWriteStream } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Server, call, freePort, sleep, startCodingRun } from "./server_harness.mjs";

const binary = process.argv[2];
const mode = process.argv[3];
const args = process.argv.slice(4).map(Number);
const here = path.dirname(fileURLToPath(import.meta.url));
const fakeCodex = path.resolve(here, "../tests/executors/data/codex/fake_app_server.py");

// The entries a stream of frames builds: one past the highest index added.
class Entries {
  count = 0;
  texts = [];
  take(frame) {
    const ops = frame?.JsonPatch;
    if (!Array.isArray(ops)) return;
    for (const op of ops) {
      const m = /^\/entries\/(\d+)$/.exec(op.path ?? "");
      if (!m || (op.op !== "add" && op.op !== "replace")) continue;
      const i = Number(m[1]);
      if (op.op === "add") this.count = Math.max(this.count, i + 1);
      const content = op.value?.content?.content ?? op.value?.content;
      if (typeof content === "string") this.texts[i] = content;
    }
  }
}

function readSocket(server, id, kind = "normalized-logs") {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`${server.url.replace("http", "ws")}/api/execution-processes/${id}/${kind}/ws`);
    const entries = new Entries();
    const t = setTimeout(() => { ws.close(); reject(new Error("socket timed out")); }, 1_800_000);
    ws.onmessage = (m) => {
      if (m.data.startsWith('{"finished":true')) return ws.close();
      entries.take(JSON.parse(m.data));
    };
    ws.onclose = (e) => { clearTimeout(t); resolve({ entries, code: e.code, reason: e.reason }); };
    ws.onerror = () => {};
  });
}

async function getEntries(server, id) {
  const r = await fetch(`${server.url}/api/execution-processes/${id}/normalized-logs`);
  if (r.status !== 200) return { status: r.status, entries: null };
  const entries = new Entries();
  for (const frame of (await r.json()).data) entries.take(frame);
  return { status: r.status, entries };
}

// Sockets that upgrade and then read nothing, held by a helper process (a socket of
// this one would go on reading into its own buffers). The helper says "open" once
// every socket has its answer, and, when told "check" on its input, drains each
// socket and says for how many the server had closed the connection.
const HOLDER = String.raw`
import socket, sys
port, target, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
socks = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" % (target, port)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    socks.append(s)
print("open", flush=True)
sys.stdin.readline()
closed = 0
for s in socks:
    s.settimeout(5)
    try:
        while s.recv(1 << 16):
            pass
        closed += 1
    except ConnectionResetError:
        closed += 1
    except OSError:
        pass
print("closed", closed, flush=True)
`;

function holdIdle(server, id, kind, count) {
  const child = spawn("python3", ["-c", HOLDER, String(server.port), `/api/execution-processes/${id}/${kind}/ws`, String(count)],
    { stdio: ["pipe", "pipe", "inherit"] });
  let out = "";
  const said = (word) => new Promise((resolve) => {
    const look = () => {
      const m = new RegExp(`${word}( \\d+)?\\n`).exec(out);
      if (m) return resolve(m[1] ? Number(m[1]) : 0);
      child.stdout.once("data", (d) => { out += d; look(); });
    };
    look();
  });
  return {
    open: () => said("open"),
    check: () => { child.stdin.write("check\n"); return said("closed"); },
    kill: () => child.kill(),
  };
}

async function setUp(agent, fake, env = {}) {
  const root = mkdtempSync(path.join(tmpdir(), "slowreaders-"));
  for (const d of ["home", "data/orvanta", "config", "cache", "state", "tmp", "repo"]) mkdirSync(path.join(root, d), { recursive: true });
  writeFileSync(path.join(root, "data/orvanta/profiles.json"),
    JSON.stringify({ executors: { [agent]: { DEFAULT: { [agent]: { base_command_override: fake(root) } } } } }));
  const server = new Server(binary, root, await freePort(), env);
  execFileSync("/bin/sh", ["-c", "git init -q -b main && echo base > README.md && git add README.md && git commit -q -m init"], { cwd: path.join(root, "repo"), env: server.env() });
  await server.start();
  const { started, proc } = await startCodingRun(server, root, agent);
  const ended = async () => {
    for (;;) {
      const ps = await call(server, "GET", `/api/execution-processes?chat_id=${started.chat_id}`);
      if (ps.find((p) => p.id === proc.id).status !== "running") return;
      await sleep(100);
    }
  };
  return { root, server, id: proc.id, ended };
}

// Plain lines on standard output and "ERROR" lines on standard error, LINES of each.
const PLAIN = (lines, width) => `#!/bin/bash
sleep 1
perl -e '
  my ($n, $w) = @ARGV;
  open(my $err, ">&", \\*STDERR) or die;
  for my $i (1 .. $n) {
    my $o = sprintf("plain console line %08d of the agent output ", $i); $o .= "x" x ($w - length($o)) if $w > length($o);
    my $e = sprintf("ERROR something failed at step %08d ", $i); $e .= "y" x ($w - length($e)) if $w > length($e);
    print STDOUT "$o\\n"; print $err "$e\\n";
  }
' ${lines} ${width}
exit 0
`;

async function codex(mb) {
  const script = path.join(tmpdir(), `slowreaders-codex-${process.pid}.jsonl`);
  const out = createWriteStream(script);
  const conv = '"conversationId":"@CONV@"';
  let bytes = 0, n = 0;
  const write = (line) => { bytes += line.length + 1; out.write(line + "\n"); };
  write(`{"method":"codex/event/task_started","params":{"id":"0","msg":{"type":"task_started","model_context_window":null},${conv}}}`);
  while (bytes < mb * 1024 * 1024) {
    const text = `Message ${n} ` + "w".repeat(790);
    for (let k = 0; k < 4; k++) write(`{"method":"codex/event/agent_message_delta","params":{"id":"0","msg":{"type":"agent_message_delta","delta":"${text.slice(k * 200, (k + 1) * 200)}"},${conv}}}`);
    write(`{"method":"codex/event/agent_message","params":{"id":"0","msg":{"type":"agent_message","message":"${text}"},${conv}}}`);
    n++;
  }
  write(`{"method":"codex/event/task_complete","params":{"id":"0","msg":{"type":"task_complete","last_agent_message":"done"},${conv}}}`);
  await new Promise((r) => out.end(r));
  const { root, server, id, ended } = await setUp("CODEX", () => `/usr/bin/python3 '${fakeCodex}'`,
    { FAKE_CODEX_SCRIPT: script, FAKE_CODEX_LOG: "/dev/null" });
  try {
    const live = await readSocket(server, id);
    await ended();
    const get = await getEntries(server, id);
    const peakLive = server.peak;
    await server.stop();
    await server.start();
    const rebuilt = await readSocket(server, id);
    const getAfter = await getEntries(server, id);
    console.log(`codex ${mb} MB (${n} messages): live ${live.entries.count} entries, GET ${get.entries?.count ?? get.status}, ` +
      `rebuilt ${rebuilt.entries.count}, GET after restart ${getAfter.entries?.count ?? getAfter.status}; peak RSS ${peakLive.toFixed(0)} / ${server.peak.toFixed(0)} MB`);
  } finally {
    await server.stop().catch(() => {});
    rmSync(root, { recursive: true, force: true });
    rmSync(script, { force: true });
  }
}

async function idle(mb, count) {
  const lines = Math.round((mb * 1024 * 1024) / 2 / 100);
  const { root, server, id, ended } = await setUp("CLAUDE_CODE", (r) => {
    const f = path.join(r, "fake-agent");
    writeFileSync(f, PLAIN(lines, 99));
    chmodSync(f, 0o755);
    return f;
  });
  try {
    await ended();
    await server.stop();
    await server.start();
    await sleep(1000);
    const atRest = server.rss();
    for (const kind of ["normalized-logs", "raw-logs"]) {
      server.peak = 0;
      const holder = holdIdle(server, id, kind, count);
      await holder.open();
      await sleep(15_000);
      console.log(`idle ${kind}: ${count} sockets on an ended ${mb} MB run: RSS ${atRest.toFixed(0)} MB at rest, peak ${server.peak.toFixed(0)} MB, ${server.rss().toFixed(0)} MB after 15 s`);
      // The server closes a socket that took nothing for a minute, looking every 15 s.
      await sleep(90_000);
      const closed = await holder.check();
      holder.kill();
      console.log(`  after 105 s: ${closed} of ${count} closed by the server; RSS ${server.rss().toFixed(0)} MB`);
    }
  } finally {
    await server.stop().catch(() => {});
    rmSync(root, { recursive: true, force: true });
  }
}

async function long(lines) {
  const { root, server, id, ended } = await setUp("CLAUDE_CODE", (r) => {
    const f = path.join(r, "fake-agent");
    writeFileSync(f, PLAIN(lines, 1000));
    chmodSync(f, 0o755);
    return f;
  });
  try {
    await ended();
    await server.stop();
    await server.start();
    const t0 = Date.now();
    // A reader that reads nothing holds the rebuilt conversation meanwhile.
    const paused = holdIdle(server, id, "normalized-logs", 1);
    await paused.open();
    const rebuilt = await readSocket(server, id);
    const secs = (Date.now() - t0) / 1000;
    await sleep(3000);
    const held = server.rss();
    paused.kill();
    const texts = rebuilt.entries.texts.filter((t) => typeof t === "string");
    const first = texts.find((t) => /line \d+/.test(t));
    const last = [...texts].reverse().find((t) => /line \d+/.test(t));
    const at = (t) => /(?:line|step) (\d+)/.exec(t ?? "")?.[1];
    console.log(`long ${lines} + ${lines} lines: rebuilt ${rebuilt.entries.count} entries in ${secs.toFixed(1)} s, first line ${at(first)}, last ${at(last)}; peak RSS ${server.peak.toFixed(0)} MB, ${held.toFixed(0)} MB once rebuilt while a paused reader holds it`);
  } finally {
    await server.stop().catch(() => {});
    rmSync(root, { recursive: true, force: true });
  }
}

if (mode === "codex") await codex(args[0] ?? 50);
else if (mode === "idle") await idle(args[0] ?? 40, args[1] ?? 40);
else if (mode === "long") await long(args[0] ?? 60000);
else console.log("modes: codex MB | idle MB N | long LINES");
