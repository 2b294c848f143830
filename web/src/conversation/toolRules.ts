import type { ActionType, CommandExitStatus, ToolStatus } from "./types";

export type CommandOutcome = "pending" | "succeeded" | "failed";

/** A command's outcome from its action alone: pending until its result carries an exit status. */
export function commandOutcome(action: Extract<ActionType, { action: "command_run" }>): CommandOutcome {
  const exit: CommandExitStatus | null | undefined = action.result?.exit_status;
  if (!exit) return "pending";
  if (exit.type === "success") return exit.success === true ? "succeeded" : "failed";
  return exit.code === 0 ? "succeeded" : "failed";
}

/**
 * The status a tool's badge shows. A command's follows its action's result; an
 * approval asked or answered for it is told as such. Every other tool's is its own.
 */
export function shownStatus(action: ActionType, status: ToolStatus): ToolStatus {
  if (action.action !== "command_run") return status;
  if (status.status === "pending_approval" || status.status === "denied" || status.status === "timed_out") return status;
  const outcome = commandOutcome(action);
  return outcome === "pending" ? { status: "created" } : { status: outcome === "succeeded" ? "success" : "failed" };
}

/**
 * Whether a call still "created" once its run ended means it never finished. A file
 * edit's status is never moved on from "created" by the agents' log readers: its
 * changes are the whole of it, so it is finished when it is shown.
 */
export const createdMeansUnfinished = (action: ActionType) => action.action !== "file_edit";

export interface DiffRow {
  text: string;
  kind: "add" | "del" | "ctx" | "hunk" | "meta";
  /** The line's numbers in the old and the new file, where the diff carries real ones. */
  old?: number;
  new?: number;
}

const HUNK = /^@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@(.*)$/;

/**
 * A unified diff as rows. With `hasLineNumbers` the hunk headers carry the file's
 * real line numbers, and each row gets its own; without, the numbers count from
 * line 1 of two texts and mean nothing for the file: no row and no header shows one.
 */
export function diffRows(diff: string, hasLineNumbers: boolean): DiffRow[] {
  const lines = diff
    .replace(/\n$/, "")
    .split("\n")
    // The file header names worktree paths the entry's title already shows.
    .filter((line, i) => !(i < 2 && (line.startsWith("--- ") || line.startsWith("+++ "))));
  let oldNo = 0;
  let newNo = 0;
  return lines.map((line): DiffRow => {
    if (line.startsWith("+++") || line.startsWith("---")) return { text: line, kind: "meta" };
    if (line.startsWith("@@")) {
      const m = HUNK.exec(line);
      if (m) {
        oldNo = Number(m[1]);
        newNo = Number(m[2]);
      }
      if (hasLineNumbers || !m) return { text: line, kind: "hunk" };
      return { text: `@@${m[3] ? ` ${m[3].trim()}` : ""}`, kind: "hunk" };
    }
    if (line.startsWith("\\")) return { text: line, kind: "meta" };
    const kind = line.startsWith("+") ? "add" : line.startsWith("-") ? "del" : "ctx";
    if (!hasLineNumbers) return { text: line, kind };
    const row: DiffRow = { text: line, kind };
    if (kind !== "add") row.old = oldNo++;
    if (kind !== "del") row.new = newNo++;
    return row;
  });
}
