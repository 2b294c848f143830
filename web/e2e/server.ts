import { spawn, execFileSync, type ChildProcess } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const serverBinary = path.resolve(process.env.ORVANTA_BIN ?? path.join(path.dirname(fileURLToPath(import.meta.url)), "../../build/test/src/orvanta"));

// Answers the initialize request, then one turn: a message, a pause long enough
// to see the task in progress, and a successful result.
const FAKE_CLAUDE = `#!/bin/bash
while IFS= read -r line; do
  case "$line" in
    *'"type":"control_request"'*)
      id=$(printf '%s' "$line" | sed -n 's/.*"request_id":"\\([^"]*\\)".*/\\1/p')
      printf '{"type":"control_response","response":{"subtype":"success","request_id":"%s","response":{}}}\\n' "$id" ;;
    *'"type":"user"'*) break ;;
  esac
done
s=fake-session
printf '{"type":"system","subtype":"init","session_id":"%s","cwd":"%s","tools":[],"model":"fake"}\\n' "$s" "$PWD"
printf '{"type":"assistant","message":{"id":"msg_1","type":"message","role":"assistant","model":"fake","content":[{"type":"text","text":"Working on it."}]},"session_id":"%s"}\\n' "$s"
sleep "\${FAKE_CLAUDE_PAUSE:-3}"
# Like a real agent, tick off the steps of the task's plan.
find . -name plan.md -not -path './.git/*' -exec sed -i 's/^### \\[ \\]/### [x]/' {} +
printf '{"type":"result","subtype":"success","is_error":false,"duration_ms":5,"num_turns":1,"result":"done","session_id":"%s"}\\n' "$s"
`;

async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const address = s.address();
      const port = typeof address === "object" && address ? address.port : 0;
      s.close(() => resolve(port));
    });
  });
}

/** A server on a fresh temporary HOME/XDG/TMPDIR with a local repository and a fake Claude Code. */
export class TestServer {
  /** `fakeClaude`: the script that stands in for Claude Code instead of the one above. */
  constructor(private readonly options: { fakeClaude?: string } = {}) {}

  readonly root = mkdtempSync(path.join(tmpdir(), "orvanta-e2e-"));
  readonly repo = path.join(this.root, "repo");
  port = 0;
  private child: ChildProcess | null = null;
  private output = "";

  /** What the server printed since its last start. */
  get log() {
    return this.output;
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  env(): NodeJS.ProcessEnv {
    const r = this.root;
    return {
      PATH: process.env.PATH,
      HOME: path.join(r, "home"),
      XDG_DATA_HOME: path.join(r, "data"),
      XDG_CONFIG_HOME: path.join(r, "config"),
      XDG_CACHE_HOME: path.join(r, "cache"),
      XDG_STATE_HOME: path.join(r, "state"),
      XDG_RUNTIME_DIR: path.join(r, "runtime"),
      TMPDIR: path.join(r, "tmp"),
      SHELL: "/bin/bash",
      GIT_AUTHOR_NAME: "Test",
      GIT_COMMITTER_NAME: "Test",
      GIT_AUTHOR_EMAIL: "test@example.com",
      GIT_COMMITTER_EMAIL: "test@example.com",
      DISABLE_BROWSER_OPEN: "true",
      DISABLE_AUTO_PROJECT_SETUP: "true",
      ASAN_OPTIONS: "detect_leaks=0:abort_on_error=0:detect_stack_use_after_return=0",
      BACKEND_PORT: String(this.port),
      HOST: "127.0.0.1",
    };
  }

  async prepare(): Promise<void> {
    for (const d of ["home", "data/orvanta", "config", "cache", "state", "runtime", "tmp", "repo"]) {
      mkdirSync(path.join(this.root, d), { recursive: true });
    }
    const env = this.env();
    execFileSync("/bin/sh", ["-c", "git init -q -b main && echo base > README.md && git add README.md && git commit -q -m init"], {
      cwd: this.repo,
      env,
    });
    const fake = path.join(this.root, "fake-claude");
    writeFileSync(fake, this.options.fakeClaude ?? FAKE_CLAUDE);
    chmodSync(fake, 0o755);
    const profiles = { executors: { CLAUDE_CODE: { DEFAULT: { CLAUDE_CODE: { base_command_override: fake } } } } };
    writeFileSync(path.join(this.root, "data/orvanta/profiles.json"), JSON.stringify(profiles));
    this.port = await freePort();
  }

  async start(): Promise<void> {
    this.output = "";
    const child = spawn(serverBinary, [], { env: this.env(), stdio: ["ignore", "pipe", "pipe"] });
    this.child = child;
    child.stdout?.on("data", (d) => (this.output += d));
    child.stderr?.on("data", (d) => (this.output += d));
    const deadline = Date.now() + 60_000;
    for (;;) {
      if (child.exitCode !== null) throw new Error(`server exited with ${child.exitCode}:\n${this.output}`);
      try {
        const r = await fetch(`${this.url}/api/health`);
        if (r.ok) return;
      } catch {
        // not listening yet
      }
      if (Date.now() > deadline) throw new Error(`server did not answer:\n${this.output}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  async stop(): Promise<void> {
    const child = this.child;
    this.child = null;
    if (!child || child.exitCode !== null) return;
    const exited = new Promise((r) => child.once("exit", r));
    child.kill("SIGKILL");
    await exited;
  }

  async dispose(): Promise<void> {
    await this.stop();
    rmSync(this.root, { recursive: true, force: true });
  }
}
