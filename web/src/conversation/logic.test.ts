import { describe, expect, it } from "vitest";
import type { Operation } from "fast-json-patch";
import { applyConversationPatch, applyToDoc, emptyDoc, type LogDoc } from "./doc";
import { buildItems, ItemBuilder, pendingApprovals, promptOf, type Item } from "./items";
import { mergeDraft } from "./draft";
import { agentIsRunning } from "./agentRun";
import { formatLeft, lateAnswerText, secondsLeft } from "./approval";
import type { ExecutionProcess } from "../api/types";
import type { NormalizedEntry, ToolStatus } from "./types";

const text = (type: "assistant_message" | "system_message" | "thinking" | "loading", content: string): NormalizedEntry => ({
  timestamp: null,
  entry_type: { type },
  content,
  metadata: null,
});
const tool = (action: "file_read" | "search" | "command_run", status: ToolStatus = { status: "success" }): NormalizedEntry => ({
  timestamp: null,
  entry_type: {
    type: "tool_use",
    tool_name: action,
    action_type: action === "command_run" ? { action, command: "ls" } : action === "search" ? { action, query: "q" } : { action, path: "a.ts" },
    status,
  },
  content: action,
  metadata: null,
});
const add = (i: number, e: NormalizedEntry): Operation => ({ op: "add", path: `/entries/${i}`, value: { type: "NORMALIZED_ENTRY", content: e } });
const replace = (i: number, e: NormalizedEntry): Operation => ({ op: "replace", path: `/entries/${i}`, value: { type: "NORMALIZED_ENTRY", content: e } });
const contents = (d: LogDoc) => d.entries.map((s) => (s?.type === "NORMALIZED_ENTRY" ? s.content.content : s?.content));

describe("applyConversationPatch", () => {
  it("replaying the same frames into a fresh document gives the same entries, none doubled", () => {
    const frames = [[add(0, text("system_message", "init"))], [add(1, text("assistant_message", "hi"))], [replace(1, text("assistant_message", "hi there"))], [add(2, tool("command_run"))]];
    const once = frames.reduce(applyConversationPatch, emptyDoc);
    const again = frames.reduce(applyConversationPatch, emptyDoc);
    expect(contents(once)).toEqual(["init", "hi there", "command_run"]);
    expect(contents(again)).toEqual(contents(once));
  });

  it("keeps the object of every entry a patch does not name", () => {
    const start = applyConversationPatch(emptyDoc, [add(0, text("assistant_message", "a")), add(1, text("assistant_message", "b"))]);
    const next = applyConversationPatch(start, [replace(1, text("assistant_message", "b2"))]);
    expect(next.entries[0]).toBe(start.entries[0]);
    expect(next.entries[1]).not.toBe(start.entries[1]);
    expect(contents(start)).toEqual(["a", "b"]);
  });

  it("follows JSON Patch's array rules for removal and insertion, and skips what it cannot apply", () => {
    const three = applyConversationPatch(emptyDoc, [0, 1, 2].map((i) => add(i, text("assistant_message", `m${i}`))));
    const cases: { ops: Operation[]; expected: unknown[] }[] = [
      // A stream that clears itself removes index 0 once per entry.
      { ops: [0, 1, 2].map(() => ({ op: "remove", path: "/entries/0" }) as Operation), expected: [] },
      { ops: [add(1, text("assistant_message", "x"))], expected: ["m0", "x", "m1", "m2"] },
      { ops: [{ op: "replace", path: "/entries/1/content/content", value: "deep" }], expected: ["m0", "deep", "m2"] },
      { ops: [{ op: "replace", path: "/entries/9/content/content", value: "nowhere" }], expected: ["m0", "m1", "m2"] },
      { ops: [{ op: "add", path: "/entries/abc", value: { type: "DIFF", content: {} } }], expected: ["m0", "m1", "m2"] },
      { ops: [{ op: "replace", path: "/entries", value: [] }], expected: [] },
    ];
    for (const { ops, expected } of cases) expect(contents(applyConversationPatch(three, ops))).toEqual(expected);
  });

  it("marks a document broken when a patch names an entry it lacks, and applies none of those", () => {
    const two = applyConversationPatch(emptyDoc, [0, 1].map((i) => add(i, text("assistant_message", `m${i}`))));
    const cases: { name: string; op: Operation; broken: boolean }[] = [
      { name: "an add past the end", op: add(3, text("assistant_message", "x")), broken: true },
      { name: "an add at the end", op: add(2, text("assistant_message", "x")), broken: false },
      { name: "a replacement of a missing entry", op: replace(2, text("assistant_message", "x")), broken: true },
      { name: "a removal of a missing entry", op: { op: "remove", path: "/entries/5" }, broken: true },
      { name: "a change inside a missing entry", op: { op: "replace", path: "/entries/2/content/content", value: "x" }, broken: true },
      { name: "a change of a field an entry lacks", op: { op: "replace", path: "/entries/1/nope/deeper", value: "x" }, broken: false },
    ];
    for (const c of cases) {
      const next = applyConversationPatch(two, [c.op]);
      expect(next.broken === true, c.name).toBe(c.broken);
      if (c.broken) expect(contents(next), c.name).toEqual(["m0", "m1"]);
      // Once broken it stays so, whatever comes after.
      if (c.broken) expect(applyConversationPatch(next, [add(2, text("assistant_message", "y"))]).broken, c.name).toBe(true);
    }
  });

  it("returns the same document for operations outside the entries", () => {
    const start = applyConversationPatch(emptyDoc, [add(0, text("assistant_message", "a"))]);
    expect(applyConversationPatch(start, [{ op: "add", path: "/other", value: 1 }])).toBe(start);
  });
});

const proc = (id: string, over: Partial<ExecutionProcess> = {}): ExecutionProcess => ({
  id,
  chat_id: "c",
  chat_role: "main",
  run_reason: "codingagent",
  executor_action: { typ: { type: "CodingAgentInitialRequest", prompt: `prompt of ${id}` }, next_action: null },
  before_head_commit: null,
  after_head_commit: null,
  status: "completed",
  exit_code: 0,
  dropped: false,
  started_at: "",
  completed_at: null,
  created_at: "",
  updated_at: "",
  ...over,
});

describe("buildItems", () => {
  it("puts each turn's prompt before its entries, folds runs of reads, and ends a running turn with a working row", () => {
    const docs = new Map<string, LogDoc>([
      ["p1", applyConversationPatch(emptyDoc, [add(0, text("assistant_message", "a")), add(1, tool("file_read")), add(2, tool("file_read")), add(3, tool("search")), add(4, text("loading", ""))])],
      ["p2", applyConversationPatch(emptyDoc, [add(0, tool("file_read", { status: "pending_approval", approval_id: "x", requested_at: "", timeout_at: "" })), add(1, tool("file_read"))])],
    ]);
    const items = buildItems([proc("p1"), proc("setup", { run_reason: "setupscript" }), proc("p2", { status: "running", executor_action: { typ: { type: "CodingAgentFollowUpRequest", prompt: "more" }, next_action: null } })], docs);
    expect(items.map((i) => (i.kind === "group" ? `group:${i.action}:${i.entries.length}` : i.kind === "entry" ? `entry:${i.entry.content}` : i.kind))).toEqual([
      "prompt",
      "entry:a",
      "group:file_read:2",
      "entry:search",
      "prompt",
      "entry:file_read",
      "entry:file_read",
      "working",
    ]);
    expect(new Set(items.map((i) => i.key)).size).toBe(items.length);
  });

  it("marks a turn that failed or was stopped, and leaves out dropped turns", () => {
    const items = buildItems([proc("a", { status: "killed", exit_code: null }), proc("b", { dropped: true })], new Map());
    expect(items.map((i) => i.kind)).toEqual(["prompt", "ended"]);
  });
});

describe("ItemBuilder", () => {
  const shape = (items: Item[]) =>
    items.map((i) => (i.kind === "group" ? `${i.key}=${i.entries.map((e) => e.content).join("+")}` : i.kind === "entry" ? `${i.key}=${i.entry.content}` : i.key));
  const read = (n: number) => ({ ...tool("file_read"), content: `read${n}` });
  const say = (n: number) => text("assistant_message", `say${n}`);

  it("gives after every batch the rows a build from nothing gives, keeping the rows no patch touched", () => {
    // Each step is one batch: appends, a read joining a run, a replacement
    // splitting a run, an insertion, removals, a clear, a loading marker.
    const steps: Operation[][] = [
      [add(0, say(0)), add(1, read(1))],
      [add(2, read(2))],
      [add(3, read(3)), add(4, say(4))],
      [replace(2, say(20))],
      [add(5, text("loading", "")), add(6, read(6))],
      [add(7, read(7))],
      [{ op: "remove", path: "/entries/5" }],
      [add(1, say(100))],
      [{ op: "replace", path: "/entries/0/content/content", value: "deep" }],
      [{ op: "remove", path: "/entries/7" }, { op: "remove", path: "/entries/6" }],
      [{ op: "replace", path: "/entries", value: [] }],
      [add(0, read(0)), add(1, read(1))],
    ];
    const builder = new ItemBuilder();
    const processes = [proc("p0"), proc("p1", { status: "running" })];
    let doc = emptyDoc;
    const tail = applyConversationPatch(emptyDoc, [add(0, say(9))]);
    let before = builder.build(processes, new Map([["p0", doc], ["p1", tail]]));
    for (const ops of steps) {
      const next = applyConversationPatch(doc, ops);
      const docs = new Map([["p0", next], ["p1", tail]]);
      const items = builder.build(processes, docs);
      expect(shape(items)).toEqual(shape(buildItems(processes, docs)));
      // Every row wholly before the first changed entry is the very object it was.
      let changed = 0;
      while (changed < Math.max(doc.entries.length, next.entries.length) && doc.entries[changed] === next.entries[changed]) changed++;
      const old = new Map(before.map((i) => [i.key, i]));
      const ahead = items.filter((i) => (i.kind === "entry" || i.kind === "group") && i.processId === "p0" && i.index < changed);
      for (const item of ahead) {
        const foldable = item.kind === "group" || (item.kind === "entry" && item.entry.entry_type.type === "tool_use");
        if (item !== ahead[ahead.length - 1] || !foldable) expect(item).toBe(old.get(item.key));
      }
      expect(items.find((i) => i.key === "p1:0")).toBe(before.find((i) => i.key === "p1:0"));
      doc = next;
      before = items;
    }
  });

  it("keeps the rows before an append and the list itself when nothing changed", () => {
    const builder = new ItemBuilder();
    const processes = [proc("p", { status: "running" })];
    const first = applyConversationPatch(emptyDoc, Array.from({ length: 100 }, (_, i) => add(i, say(i))));
    const a = builder.build(processes, new Map([["p", first]]));
    expect(builder.build([proc("p", { status: "running" })], new Map([["p", first]]))).toBe(a);
    const second = applyConversationPatch(first, [add(100, say(100))]);
    const b = builder.build(processes, new Map([["p", second]]));
    expect(b.length).toBe(a.length + 1);
    for (let i = 0; i < 101; i++) expect(b[i]).toBe(a[i]);
    expect(b[102]).toBe(a[101]);
    // The turn ends: only its last row changes.
    const c = builder.build([proc("p", { status: "failed", exit_code: 1 })], new Map([["p", second]]));
    for (let i = 0; i < 102; i++) expect(c[i]).toBe(b[i]);
    expect(c[102]).toMatchObject({ kind: "ended", exitCode: 1 });
    // A turn dropped from the list takes its rows with it.
    expect(builder.build([], new Map())).toEqual([]);
  });
});

describe("promptOf and pendingApprovals", () => {
  it("reads prompts only from coding-agent requests", () => {
    expect(promptOf({ typ: { type: "ScriptRequest", script: "x" }, next_action: null })).toBeNull();
    expect(promptOf({ typ: { type: "CodingAgentInitialRequest", prompt: "  " }, next_action: null })).toBeNull();
    expect(promptOf(null)).toBeNull();
  });
  it("lists the tool uses that wait for an answer", () => {
    const pending = tool("command_run", { status: "pending_approval", approval_id: "ap1", requested_at: "r", timeout_at: "t" });
    const docs = new Map([["p", applyConversationPatch(emptyDoc, [add(0, tool("command_run")), add(1, pending)])]]);
    expect(pendingApprovals(docs).map((p) => [p.processId, p.approvalId, p.timeoutAt])).toEqual([["p", "ap1", "t"]]);
  });
});

describe("agentIsRunning", () => {
  it.each([
    ["nothing runs", [proc("a", { status: "completed" })], false],
    ["the agent's turn", [proc("a", { status: "running" })], true],
    ["its setup script", [proc("s", { status: "running", run_reason: "setupscript" })], true],
    ["its cleanup script", [proc("c", { status: "running", run_reason: "cleanupscript" })], true],
    ["a dev server alone", [proc("a", { status: "completed" }), proc("d", { status: "running", run_reason: "devserver" })], false],
    ["a terminal alone", [proc("t", { status: "running", run_reason: "terminal" })], false],
    ["a dropped turn", [proc("a", { status: "running", dropped: true })], false],
    ["the agent beside a dev server", [proc("d", { status: "running", run_reason: "devserver" }), proc("a", { status: "running" })], true],
  ] as const)("%s", (_name, processes, expected) => expect(agentIsRunning(processes)).toBe(expected));
});

describe("mergeDraft", () => {
  it.each([
    ["nobody changed it", "abc", "abc", "abc", "abc"],
    ["only local typed", "abc", "abcd", "abc", "abcd"],
    ["only remote changed", "abc", "abc", "xabc", "xabc"],
    ["both made the same change", "abc", "abcd", "abcd", "abcd"],
    ["remote at the start, local at the end", "hello world", "hello world!", "Oh hello world", "Oh hello world!"],
    ["local at the start, remote at the end", "hello world", "Oh hello world", "hello world!", "Oh hello world!"],
    ["overlapping edits keep the remote text and add the local words", "fix the bug", "fix the parser bug", "fix the lexer bug", "fix the lexer bug\nparser "],
    ["the remote already holds the local words", "a", "a b", "a b c", "a b c"],
    ["remote cleared, local typed", "old", "old and new", "", " and new"],
  ])("%s", (_name, base, local, remote, expected) => expect(mergeDraft(base, local, remote)).toBe(expected));
});

describe("approval time left", () => {
  it.each([
    ["2026-01-01T01:00:00Z", Date.parse("2026-01-01T00:00:00Z"), 3600, "1:00:00"],
    ["2026-01-01T00:59:58.9Z", Date.parse("2026-01-01T00:00:00Z"), 3598, "59:58"],
    ["2026-01-01T00:00:00Z", Date.parse("2026-01-01T00:00:05Z"), 0, "0:00"],
    ["not a date", 0, 0, "0:00"],
  ])("%s", (timeoutAt, now, seconds, text) => {
    expect(secondsLeft(timeoutAt, now)).toBe(seconds);
    expect(formatLeft(secondsLeft(timeoutAt, now))).toBe(text);
  });
});

describe("a late answer's refusal", () => {
  it.each([
    ["This approval has already been answered, so it cannot be answered again.", "conv.approvalAnswered"],
    ["This approval has timed out, so it can no longer be answered.", "conv.approvalTimedOut"],
    ["The run this approval belongs to has ended, so it can no longer be answered.", "conv.approvalRunEnded"],
    ["HTTP 409", "conv.approvalRunEnded"],
  ])("%s", (message, key) => {
    expect(lateAnswerText(message)).toBe(key);
  });
});

describe("applyToDoc", () => {
  const draft = (version: number, prompt: string) => ({ chat_id: "c", prompt, queued: false, version });
  it("reads the draft socket's first frame, a replacement at '/', as the whole document, then its changes", () => {
    let doc: { follow_up_draft?: ReturnType<typeof draft> } = {};
    doc = applyToDoc(doc, [{ op: "replace", path: "/", value: { follow_up_draft: draft(0, "") } }]);
    expect(doc).toEqual({ follow_up_draft: draft(0, "") });
    doc = applyToDoc(doc, [{ op: "replace", path: "/follow_up_draft", value: draft(1, "hi") }]);
    expect(doc.follow_up_draft).toEqual(draft(1, "hi"));
  });
  it("keeps the document when a frame does not apply, and never changes the one it was given", () => {
    const start = { execution_processes: { a: { status: "running" } } };
    expect(applyToDoc(start, [{ op: "replace", path: "/execution_processes/a/status", value: "completed" }, { op: "remove", path: "/nope/x" }])).toBe(start);
    const next = applyToDoc(start, [{ op: "replace", path: "/execution_processes/a/status", value: "completed" }]);
    expect(next.execution_processes.a.status).toBe("completed");
    expect(start.execution_processes.a.status).toBe("running");
  });
});
