// What the benches that drive a real server share: a free loopback port, a server in
// a sandbox of its own (its own HOME, XDG folders and TMPDIR) whose resident memory is
// sampled every 20 ms, and one API call read through the response envelope.
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { createServer } from "node:net";
import path from "node:path";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
}

export class Server {
  /** `extra` adds to (or replaces) the sandbox's environment. */
  constructor(binary, root, port, extra = {}) {
    this.binary = binary;
    this.root = root;
    this.port = port;
    this.extra = extra;
    this.child = null;
    this.peak = 0;
    this.timer = null;
  }
  env() {
    const r = this.root;
    return {
      PATH: process.env.PATH,
      HOME: path.join(r, "home"),
      XDG_DATA_HOME: path.join(r, "data"),
      XDG_CONFIG_HOME: path.join(r, "config"),
      XDG_CACHE_HOME: path.join(r, "cache"),
      XDG_STATE_HOME: path.join(r, "state"),
      TMPDIR: path.join(r, "tmp"),
      SHELL: "/bin/bash",
      GIT_AUTHOR_NAME: "T", GIT_COMMITTER_NAME: "T", GIT_AUTHOR_EMAIL: "t@example.com", GIT_COMMITTER_EMAIL: "t@example.com",
      DISABLE_BROWSER_OPEN: "true",
      DISABLE_AUTO_PROJECT_SETUP: "true",
      BACKEND_PORT: String(this.port),
      ORVANTA_LOG_LEVEL: "warn",
      ...this.extra,
    };
  }
  get url() { return `http://127.0.0.1:${this.port}`; }
  /** The server's resident memory now, in MB (0 once it is gone). */
  rss() {
    try {
      return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${this.child.pid}/status`, "utf8"))[1]) / 1024;
    } catch {
      return 0;
    }
  }
  async start() {
    this.child = spawn(this.binary, [], { env: this.env(), stdio: ["ignore", "ignore", "inherit"] });
    this.peak = 0;
    this.timer = setInterval(() => { this.peak = Math.max(this.peak, this.rss()); }, 20);
    for (let i = 0; i < 600; i++) {
      try { if ((await fetch(`${this.url}/api/health`)).ok) return; } catch {}
      await sleep(50);
    }
    throw new Error("server did not start");
  }
  async stop() {
    clearInterval(this.timer);
    const exited = new Promise((r) => this.child.once("exit", r));
    this.child.kill("SIGKILL");
    await exited;
  }
}

export async function call(server, method, url, body) {
  const r = await fetch(`${server.url}${url}`, {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const a = await r.json();
  if (!a.success) throw new Error(`${method} ${url}: ${a.message}`);
  return a.data;
}

// How every fake Claude Code begins: each control request answered with success, up
// to the prompt (the first user message).
export const CLAUDE_HANDSHAKE = `while IFS= read -r line; do
  case "$line" in
    *'"type":"control_request"'*)
      id=$(printf '%s' "$line" | sed -n 's/.*"request_id":"\\([^"]*\\)".*/\\1/p')
      printf '{"type":"control_response","response":{"subtype":"success","request_id":"%s","response":{}}}\\n' "$id" ;;
    *'"type":"user"'*) break ;;
  esac
done
`;

/**
 * Acknowledges first run, registers `root`/repo as a project and starts a task with
 * `executor`; the started chat and its coding agent's process once it is listed.
 */
export async function startCodingRun(server, root, executor) {
  const info = await call(server, "GET", "/api/info");
  await call(server, "PUT", "/api/config", { ...info.config, disclaimer_acknowledged: true, onboarding_acknowledged: true, telemetry_acknowledged: true });
  const project = await call(server, "POST", "/api/projects", { name: "demo", icon: "", git_repo_path: path.join(root, "repo"), use_existing_repo: true, setup_script: null, dev_script: null, cleanup_script: null, copy_files: null, rule_folders: null, always_included_rules: null });
  const started = await call(server, "POST", "/api/tasks/create-and-start-chat", {
    task: { project_id: project.id, title: "t", description: "d", parent_chat_id: null, image_ids: null, workflow_id: "default-auto-workflow", auto_start_next_step: false, default_executor_profile_id: { executor } },
    base_branch: "main",
  });
  let proc = null;
  for (let i = 0; i < 400 && !proc; i++) {
    const ps = await call(server, "GET", `/api/execution-processes?chat_id=${started.chat_id}`);
    proc = ps.find((p) => p.run_reason === "codingagent") ?? null;
    if (!proc) await sleep(25);
  }
  if (!proc) throw new Error("no coding agent process");
  return { started, proc };
}
