// A stand-in ACP agent built on the protocol's SDK (its path in ACP_SDK). Every
// request and notification it receives is appended to FAKE_ACP_LOG as one JSON line;
// FAKE_ACP_MODE chooses how it behaves; "stream" answers with one message whose
// chunks are the lines of the file FAKE_ACP_STREAM (each a JSON string); "die" starts
// a tool and then dies mid-prompt by the signal or exit code in FAKE_ACP_DIE.
import { appendFileSync, readFileSync } from "node:fs";
import { Readable, Writable } from "node:stream";
import { pathToFileURL } from "node:url";

const acp = await import(pathToFileURL(process.env.ACP_SDK).href);
const mode = process.env.FAKE_ACP_MODE ?? "turn";
const record = (method, params) =>
  appendFileSync(process.env.FAKE_ACP_LOG, JSON.stringify({ method, params }) + "\n");

class FakeAgent {
  constructor(conn) {
    this.conn = conn;
    this.authenticated = false;
    this.pending = null;
  }
  async initialize(params) {
    record("initialize", params);
    record("env", { NODE_NO_WARNINGS: process.env.NODE_NO_WARNINGS ?? null, OV_TASK_ID: process.env.OV_TASK_ID ?? null });
    return {
      protocolVersion: 1,
      authMethods: [{ id: "key-method", name: "Key", description: null }],
      agentCapabilities: { loadSession: false },
    };
  }
  async authenticate(params) {
    record("authenticate", params);
    if (params.methodId !== "key-method") throw acp.RequestError.invalidParams();
    this.authenticated = true;
    return {};
  }
  async newSession(params) {
    record("session/new", params);
    if ((mode === "auth" || mode === "auth_only") && !this.authenticated)
      throw new acp.RequestError(-32000, "Authentication required");
    if (mode === "bad_session_id") return { sessionId: "../../outside" };
    return { sessionId: "fake-session-1" };
  }
  async setSessionMode() {
    return {};
  }
  async prompt(params) {
    record("session/prompt", params);
    const sessionId = params.sessionId;
    const update = (u) => this.conn.sessionUpdate({ sessionId, update: u });
    if (mode === "prompt_error") throw acp.RequestError.internalError({ details: "the model is gone" });
    if (mode === "quick") {
      await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: "Hello" } });
      return { stopReason: "end_turn" };
    }
    if (mode === "stream") {
      for (const line of readFileSync(process.env.FAKE_ACP_STREAM, "utf8").split("\n")) {
        if (line) await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: JSON.parse(line) } });
      }
      return { stopReason: "end_turn" };
    }
    if (mode === "die") {
      // A tool under way, then the agent's own program dies as FAKE_ACP_DIE says.
      await update({ sessionUpdate: "tool_call", toolCallId: "run_shell_command-1", title: "sleep 313", kind: "execute", status: "in_progress" });
      await new Promise((resolve) => setTimeout(resolve, 200));
      const how = process.env.FAKE_ACP_DIE ?? "SIGKILL";
      if (how.startsWith("SIG")) process.kill(process.pid, how);
      else process.exit(Number(how));
      await new Promise(() => {});
    }
    if (mode === "wait") {
      await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: "working" } });
      await new Promise((resolve) => (this.pending = resolve));
      return { stopReason: "cancelled" };
    }
    try {
      await this.conn.readTextFile({ sessionId, path: "/etc/hostname" });
      record("readTextFile", "answered");
    } catch (e) {
      record("readTextFile", { code: e.code, message: e.message });
    }
    await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: "Hel" } });
    await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: "lo" } });
    await update({ sessionUpdate: "agent_thought_chunk", content: { type: "text", text: "pondering" } });
    await update({
      sessionUpdate: "tool_call",
      toolCallId: "run_shell_command-1",
      title: "ls -la (list the folder)",
      kind: "execute",
      status: "pending",
    });
    const answer = await this.conn.requestPermission({
      sessionId,
      toolCall: { toolCallId: "run_shell_command-1", title: "ls -la (list the folder)", kind: "execute" },
      options: [
        { optionId: "no", name: "Reject", kind: "reject_once" },
        { optionId: "once", name: "Allow", kind: "allow_once" },
        { optionId: "always", name: "Always", kind: "allow_always" },
      ],
    });
    record("permission_answer", answer);
    const allowed = answer.outcome.outcome === "selected" && answer.outcome.optionId !== "no";
    await update({
      sessionUpdate: "tool_call_update",
      toolCallId: "run_shell_command-1",
      status: allowed ? "completed" : "failed",
    });
    await update({
      sessionUpdate: "plan",
      entries: [
        { content: "look around", priority: "high", status: "completed" },
        { content: "say hello", priority: "low", status: "pending" },
      ],
    });
    await update({ sessionUpdate: "current_mode_update", currentModeId: "code" });
    await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: "Done." } });
    return { stopReason: "end_turn" };
  }
  async cancel(params) {
    record("session/cancel", params);
    if (this.pending) this.pending();
  }
}

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
new acp.AgentSideConnection((conn) => new FakeAgent(conn), stream);
