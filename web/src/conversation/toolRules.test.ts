import { describe, expect, it } from "vitest";
import { commandOutcome, createdMeansUnfinished, diffRows, shownStatus } from "./toolRules";
import type { ActionType, ToolStatus } from "./types";

type Command = Extract<ActionType, { action: "command_run" }>;
const command = (result: Command["result"]): Command => ({ action: "command_run", command: "make", result });

describe("commandOutcome", () => {
  it.each<[string, Command["result"], string]>([
    ["no result", undefined, "pending"],
    ["a null result", null, "pending"],
    ["a result without exit status", { output: "building" }, "pending"],
    ["exit status null", { exit_status: null, output: "x" }, "pending"],
    ["exit code 0", { exit_status: { type: "exit_code", code: 0 } }, "succeeded"],
    ["exit code 2", { exit_status: { type: "exit_code", code: 2 } }, "failed"],
    ["exit code -1", { exit_status: { type: "exit_code", code: -1 } }, "failed"],
    ["success true", { exit_status: { type: "success", success: true } }, "succeeded"],
    ["success false", { exit_status: { type: "success", success: false } }, "failed"],
  ])("%s: %s", (_name, result, expected) => {
    expect(commandOutcome(command(result))).toBe(expected);
  });
});

describe("shownStatus", () => {
  const ok = command({ exit_status: { type: "exit_code", code: 0 } });
  const asked: ToolStatus = { status: "pending_approval", approval_id: "a", requested_at: "", timeout_at: "" };
  it.each<[string, ActionType, ToolStatus, ToolStatus["status"]]>([
    ["a command the tool calls done but without exit status is pending", command({ output: "x" }), { status: "success" }, "created"],
    ["a command the tool calls failed but that exited 0 succeeded", ok, { status: "failed" }, "success"],
    ["a command still created that exited 1 failed", command({ exit_status: { type: "exit_code", code: 1 } }), { status: "created" }, "failed"],
    ["a command waiting for approval says so", command(undefined), asked, "pending_approval"],
    ["a denied command says so", command(undefined), { status: "denied", reason: "no" }, "denied"],
    ["another tool keeps its own", { action: "search", query: "x" }, { status: "failed" }, "failed"],
  ])("%s", (_name, action, status, expected) => {
    expect(shownStatus(action, status).status).toBe(expected);
  });

  it("a file edit left created is finished; other calls left created are not", () => {
    expect(createdMeansUnfinished({ action: "file_edit", path: "a", changes: [] })).toBe(false);
    expect(createdMeansUnfinished(command(undefined))).toBe(true);
    expect(createdMeansUnfinished({ action: "tool", tool_name: "x" })).toBe(true);
  });
});

describe("diffRows", () => {
  const diff = "--- a/f\n+++ b/f\n@@ -10,3 +10,3 @@ fn main\n keep\n-old\n+new\n tail\n";
  it("with real line numbers: headers as written, each row its numbers", () => {
    expect(diffRows(diff, true)).toEqual([
      { text: "@@ -10,3 +10,3 @@ fn main", kind: "hunk" },
      { text: " keep", kind: "ctx", old: 10, new: 10 },
      { text: "-old", kind: "del", old: 11 },
      { text: "+new", kind: "add", new: 11 },
      { text: " tail", kind: "ctx", old: 12, new: 12 },
    ]);
  });
  it.each([
    ["@@ -1,2 +1,2 @@\n-a\n+b\n", ["@@", "-a", "+b"]],
    ["@@ -1 +1 @@ section\n-a\n+b\n", ["@@ section", "-a", "+b"]],
    ["@@ -1,2 +1,3 @@\n a\n+b\n\\ No newline at end of file\n", ["@@", " a", "+b", "\\ No newline at end of file"]],
  ])("without: no numbers anywhere in %j", (text, expected) => {
    const rows = diffRows(text, false);
    expect(rows.map((r) => r.text)).toEqual(expected);
    expect(rows.every((r) => r.old === undefined && r.new === undefined)).toBe(true);
    expect(rows.some((r) => /\d/.test(r.text))).toBe(false);
  });
});
