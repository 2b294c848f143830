import type { ExecutionProcess } from "../api/types";

/**
 * Whether the chat's agent is at work: its setup, its turn or its cleanup runs.
 * A dev server or a terminal beside it is not the agent; while only they run, a
 * follow-up goes out at once, as the server sends it.
 */
export function agentIsRunning(processes: readonly ExecutionProcess[]): boolean {
  return processes.some((p) => p.status === "running" && !p.dropped && p.run_reason !== "devserver" && p.run_reason !== "terminal");
}
