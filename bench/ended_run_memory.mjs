// What an ended run leaves in the server's memory: a run through Claude Code's
// profile whose program writes N plain lines of standard output (350,000 of 200
// bytes, 70 MB, by default), watched live on its normalized-log socket as the page
// watches it. For each of R fresh servers (5 by default): the bytes written, the
// bytes of the stored log, the peak resident memory during the run and the resident
// memory 5 s and 30 s after its row ended, and 5 s after a later reader of the ended
// run (whose conversation is rebuilt from the stored log) has read it to its end; then
// min / median / max of each. The
// server logs at "warn" (ORVANTA_LOG_LEVEL overrides it), as the other benches do:
// what the agent's plain lines cost in warnings slows its normaliser, which moves
// the last work of the run (its log's last append) past the row's end.
// Run: node --experimental-websocket bench/ended_run_memory.mjs build/release/src/orvanta [lines] [rounds]
import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { CLAUDE_HANDSHAKE, Server, call, freePort, sleep, startCodingRun } from "./server_harness.mjs";

const binary = process.argv[2];
const lines = Number(process.argv[3] ?? "350000");
const rounds = Number(process.argv[4] ?? "5");
const lineBytes = 200;

// Claude Code's start-up answered, then the plain lines, then a clean exit.
const FAKE = `#!/bin/bash
${CLAUDE_HANDSHAKE}perl -e '
  my ($n, $w) = @ARGV;
  for my $i (1 .. $n) {
    my $l = sprintf("plain console line %08d of the agent output ", $i);
    $l .= "x" x ($w - 1 - length $l);
    print STDOUT $l, "\\n";
  }
' "$FAKE_LINES" "$FAKE_WIDTH"
exit 0
`;

/** Every frame of the normalized-log socket until the end marker: bytes. */
function readSocket(server, id) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`${server.url.replace("http", "ws")}/api/execution-processes/${id}/normalized-logs/ws`);
    let bytes = 0;
    const t = setTimeout(() => { ws.close(); reject(new Error("socket timed out")); }, 900_000);
    ws.onmessage = (m) => {
      bytes += typeof m.data === "string" ? Buffer.byteLength(m.data) : m.data.byteLength ?? m.data.size;
      if (typeof m.data === "string" && m.data.startsWith('{"finished":true')) ws.close();
    };
    ws.onclose = () => { clearTimeout(t); resolve(bytes); };
    ws.onerror = () => {};
  });
}

async function one() {
  const root = mkdtempSync(path.join(tmpdir(), "endedrun-"));
  for (const d of ["home", "data/orvanta", "config", "cache", "state", "tmp", "repo"]) mkdirSync(path.join(root, d), { recursive: true });
  const fake = path.join(root, "fake-claude");
  writeFileSync(fake, FAKE);
  chmodSync(fake, 0o755);
  writeFileSync(path.join(root, "data/orvanta/profiles.json"), JSON.stringify({
    executors: { CLAUDE_CODE: { DEFAULT: { CLAUDE_CODE: { base_command_override: fake, dangerously_skip_permissions: true } } } },
  }));
  const server = new Server(binary, root, await freePort(), { FAKE_LINES: String(lines), FAKE_WIDTH: String(lineBytes), ORVANTA_LOG_LEVEL: process.env.ORVANTA_LOG_LEVEL ?? "warn" });
  execFileSync("/bin/sh", ["-c", "git init -q -b main && echo base > README.md && git add README.md && git commit -q -m init"], { cwd: path.join(root, "repo"), env: server.env() });
  await server.start();
  try {
    const { started, proc } = await startCodingRun(server, root, "CLAUDE_CODE");
    const socket = readSocket(server, proc.id);
    for (;;) {
      const ps = await call(server, "GET", `/api/execution-processes?chat_id=${started.chat_id}`);
      if (ps.find((p) => p.id === proc.id).status !== "running") break;
      await sleep(50);
    }
    const during = server.peak;
    await sleep(5000);
    const after5 = server.rss();
    await sleep(25000);
    const after30 = server.rss();
    await socket;
    // A reader who opens the ended run (a page loaded again): its conversation is
    // rebuilt from the stored log; what stays once that reader is gone.
    const reread = await readSocket(server, proc.id);
    await sleep(5000);
    const afterReader = server.rss();
    const stored = Number(execFileSync("sqlite3", [path.join(root, "data/orvanta/db.sqlite"),
      `SELECT byte_size FROM execution_process_logs WHERE hex(execution_id) = upper(replace('${proc.id}', '-', ''))`]).toString().trim() || "0");
    return { written: lines * lineBytes, stored, during, after5, after30, reread, afterReader };
  } finally {
    await server.stop().catch(() => {});
    rmSync(root, { recursive: true, force: true });
  }
}

const runs = [];
for (let r = 0; r < rounds; r++) {
  const m = await one();
  runs.push(m);
  const MB = (x) => (x / 1024 / 1024).toFixed(1);
  console.log(`round ${r + 1}: written ${MB(m.written)} MB, stored log ${MB(m.stored)} MB, peak RSS during ${m.during.toFixed(0)} MB, RSS 5 s after ${m.after5.toFixed(0)} MB, 30 s after ${m.after30.toFixed(0)} MB, 5 s after a later reader's end (${MB(m.reread)} MB read) ${m.afterReader.toFixed(0)} MB`);
}
const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return `${s[0].toFixed(0)} / ${s[Math.floor(s.length / 2)].toFixed(0)} / ${s[s.length - 1].toFixed(0)}`;
};
console.log(`${lines} lines of ${lineBytes} bytes (${(lines * lineBytes / 1024 / 1024).toFixed(0)} MB) over ${rounds} rounds, min / median / max:`);
console.log(`  peak RSS during the run  ${stats(runs.map((m) => m.during))} MB`);
console.log(`  RSS 5 s after its end    ${stats(runs.map((m) => m.after5))} MB`);
console.log(`  RSS 30 s after its end   ${stats(runs.map((m) => m.after30))} MB`);
console.log(`  RSS 5 s after a reader who opened the ended run  ${stats(runs.map((m) => m.afterReader))} MB`);
