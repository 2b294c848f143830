import { describe, expect, it } from "vitest";
import { applyDiffOps, shapeOf, splitRows, treeRows, unescapeSegment, unifiedRows, type LineRow } from "./diffModel";
import { AnsiLog, parseLogFrame } from "./logs";
import { SseParser } from "../../api/sse";
import { gitActionError } from "./gitErrors";
import { ApiError, readEnvelope } from "../../api";
import { translator } from "../../i18n";
import { errorText } from "../common";
import { inputFrame, parseServerMessage, resizeFrame } from "./terminalFrames";
import type { ExecutionProcess, FileDiff } from "../../api/types";
import { applyProcessOps, sortedProcesses, type ProcessDoc } from "../../live/documents";

const file = (path: string, over: Partial<FileDiff> = {}): FileDiff => ({
  change: "modified",
  oldPath: path,
  newPath: path,
  oldContent: "a\n",
  newContent: "b\n",
  contentOmitted: false,
  additions: 1,
  deletions: 1,
  ...over,
});

describe("diff stream", () => {
  it("keys files by their unescaped path and ignores what is not a file entry", () => {
    const files = new Map<string, FileDiff>();
    const d = file("src/a~b/main.rs");
    applyDiffOps(files, [{ op: "add", path: "/entries/src~1a~0b~1main.rs", value: { type: "DIFF", content: d } }]);
    applyDiffOps(files, [{ op: "add", path: "/entries/x", value: { type: "STDOUT", content: "hi" } }]);
    applyDiffOps(files, [{ op: "replace", path: "/other/y", value: { type: "DIFF", content: d } }]);
    applyDiffOps(files, "not a patch");
    expect([...files.keys()]).toEqual(["src/a~b/main.rs"]);
    applyDiffOps(files, [{ op: "remove", path: "/entries/src~1a~0b~1main.rs" }]);
    expect(files.size).toBe(0);
    // "~01" is "~1" itself, not "/".
    expect(unescapeSegment("a~01b")).toBe("a~1b");
  });

  it.each([
    ["text change", file("a"), "text"],
    ["omitted by the budget", file("a", { oldContent: null, newContent: null, contentOmitted: true }), "omitted"],
    ["binary modified", file("a", { oldContent: null, newContent: null, additions: null, deletions: null }), "binary"],
    ["added text", file("a", { change: "added", oldPath: null, oldContent: null }), "text"],
    ["added binary", file("a", { change: "added", oldPath: null, oldContent: null, newContent: null }), "binary"],
    ["deleted text", file("a", { change: "deleted", newPath: null, newContent: null }), "text"],
    ["rename without edits", file("b", { change: "renamed", oldPath: "a", oldContent: "x\n", newContent: "x\n" }), "unchanged"],
    ["mode change", file("a", { change: "permissionChange", oldContent: "x", newContent: "x" }), "unchanged"],
  ] as const)("shape of a %s", (_name, diff, shape) => {
    expect(shapeOf(diff)).toBe(shape);
  });
});

describe("file tree", () => {
  const diffs = [
    file("web/src/views/b.ts", { additions: 2, deletions: 0 }),
    file("README.md", { additions: 1, deletions: 1 }),
    file("web/src/views/a.ts", { additions: 3, deletions: 1 }),
    file("web/src/api.ts", { additions: 0, deletions: 4 }),
    file("docs/deep/only/guide.md", { change: "deleted", newPath: null, newContent: null, additions: 0, deletions: 9 }),
  ];

  it("puts folders first, merges single-folder chains and sums the counts upwards", () => {
    const rows = treeRows(diffs).map((r) => `${"  ".repeat(r.depth)}${r.kind === "dir" ? r.name + "/" : r.name} +${r.additions} -${r.deletions}`);
    expect(rows).toEqual([
      "docs/deep/only/ +0 -9",
      "  guide.md +0 -9",
      "web/src/ +5 -5",
      "  views/ +5 -1",
      "    a.ts +3 -1",
      "    b.ts +2 -0",
      "  api.ts +0 -4",
      "README.md +1 -1",
    ]);
  });

  it("leaves out what is below a collapsed folder, addressed by its full path", () => {
    const rows = treeRows(diffs, new Set(["web/src/views", "docs/deep/only"]));
    expect(rows.map((r) => r.path)).toEqual(["docs/deep/only", "web/src", "web/src/views", "web/src/api.ts", "README.md"]);
    expect(rows.find((r) => r.path === "web/src/views")?.files).toBe(2);
  });

  it("counts lines itself when the server sent none", () => {
    const rows = treeRows([file("x", { oldContent: "a\nb\n", newContent: "a\nc\nd\n", additions: null, deletions: null })]);
    expect(rows[0]).toMatchObject({ additions: 2, deletions: 1 });
  });
});

const show = (rows: readonly LineRow[]) => rows.map((r) => `${r.kind} ${r.oldNo ?? "-"} ${r.newNo ?? "-"} ${r.text}`);

describe("line rows", () => {
  it("numbers both sides through hunks and context", () => {
    const old = Array.from({ length: 20 }, (_, i) => `l${i + 1}`).join("\n") + "\n";
    const next = old.replace("l2\n", "two\n").replace("l19\n", "");
    const rows = show(unifiedRows(old, next, 1));
    expect(rows).toEqual([
      "hunk - - @@ -1,3 +1,3 @@",
      "context 1 1 l1",
      "del 2 - l2",
      "add - 2 two",
      "context 3 3 l3",
      "hunk - - @@ -18,3 +18,2 @@",
      "context 18 18 l18",
      "del 19 - l19",
      "context 20 19 l20",
    ]);
  });

  it("handles a missing final newline and empty sides", () => {
    expect(show(unifiedRows("a", "a\nb"))).toEqual(["hunk - - @@ -1,1 +1,2 @@", "del 1 - a", "add - 1 a", "add - 2 b"]);
    expect(show(unifiedRows("", "x\n"))).toEqual(["hunk - - @@ -0,0 +1,1 @@", "add - 1 x"]);
    expect(unifiedRows("same\n", "same\n")).toEqual([]);
  });

  it("shows a change too large to compare in time as a whole replacement", () => {
    const old = Array.from({ length: 3000 }, (_, i) => `old ${i} ${i * 7919}`).join("\n");
    const next = Array.from({ length: 3000 }, (_, i) => `new ${i} ${i * 104729}`).join("\n");
    const rows = unifiedRows(old, next, 3, 0);
    expect(rows[0]?.text).toBe("@@ -1,3000 +1,3000 @@");
    expect(rows.filter((r) => r.kind === "del")).toHaveLength(3000);
    expect(rows.filter((r) => r.kind === "add")).toHaveLength(3000);
  });
});

describe("split view", () => {
  const row = (kind: LineRow["kind"], n: number, text = `${kind}${n}`): LineRow => ({
    kind,
    oldNo: kind === "add" ? null : n,
    newNo: kind === "del" ? null : n,
    text,
  });
  const pairs = (rows: LineRow[]) => splitRows(rows).map((s) => `${s.left?.text ?? "·"} | ${s.right?.text ?? "·"}`);

  it.each([
    ["equal runs pair up", [row("del", 1), row("del", 2), row("add", 1), row("add", 2)], ["del1 | add1", "del2 | add2"]],
    ["more removed than added", [row("del", 1), row("del", 2), row("add", 1)], ["del1 | add1", "del2 | ·"]],
    ["only added", [row("context", 1), row("add", 2)], ["context1 | context1", "· | add2"]],
    ["context ends a run", [row("del", 1), row("context", 2), row("add", 3)], ["del1 | ·", "context2 | context2", "· | add3"]],
    ["a removal after additions starts a new run", [row("add", 1), row("del", 2), row("add", 3)], ["· | add1", "del2 | add3"]],
    ["hunk headers span both sides", [row("hunk", 0, "@@"), row("del", 1)], ["@@ | @@", "del1 | ·"]],
  ] as const)("%s", (_name, rows, expected) => {
    expect(pairs([...rows])).toEqual(expected);
  });
});

describe("raw logs", () => {
  it("reads chunks, the end and nothing else", () => {
    const frame = JSON.stringify({
      JsonPatch: [
        { op: "add", path: "/entries/3", value: { type: "STDERR", content: "oops" } },
        { op: "add", path: "/entries/4", value: { type: "NORMALIZED_ENTRY", content: {} } },
        { op: "add", path: "/entries/x", value: { type: "STDOUT", content: "no" } },
      ],
    });
    expect(parseLogFrame(frame)).toEqual({ kind: "chunks", chunks: [{ index: 3, stream: "stderr", text: "oops" }] });
    expect(parseLogFrame('{"finished":true}')).toEqual({ kind: "finished" });
    for (const other of ["{", "null", '{"Stdout":"x"}', '{"finished":false}']) expect(parseLogFrame(other).kind).toBe("ignored");
  });

  it("escapes markup and unsafe links while keeping colours across chunks", () => {
    const log = new AnsiLog();
    const first = log.html('\u001b[31m<img src=x onerror="alert(1)">');
    expect(first).not.toContain("<img");
    expect(first).toContain("&lt;img");
    expect(first).toContain('class="ansi-red-fg"');
    // The colour set in the first chunk still applies to the next one.
    expect(log.html("still red")).toContain('class="ansi-red-fg"');
    expect(log.html("\u001b[0mplain & done")).toBe("plain &amp; done");
    const unsafe = log.html("\u001b]8;;javascript:alert(1)\u0007click\u001b]8;;\u0007");
    expect(unsafe).not.toContain("javascript:");
    expect(log.html("\u001b]8;;https://example.com/a\u0007site\u001b]8;;\u0007")).toContain('href="https://example.com/a"');
  });
});

describe("terminal frames", () => {
  it("encodes input as it is, control characters included", () => {
    expect(JSON.parse(inputFrame('echo "hi"\r\u0003'))).toEqual({ type: "input", data: 'echo "hi"\r\u0003' });
  });

  it.each([
    [40, 120, { type: "resize", rows: 40, cols: 120 }],
    [24.7, 80.2, { type: "resize", rows: 24, cols: 80 }],
    [0, 80, { type: "resize", rows: 1, cols: 80 }],
    [70000, 80, { type: "resize", rows: 65535, cols: 80 }],
    [NaN, 80, null],
  ] as const)("resize %s x %s", (rows, cols, expected) => {
    const frame = resizeFrame(rows, cols);
    expect(frame === null ? null : JSON.parse(frame)).toEqual(expected);
  });

  it("reads the server's messages and refuses the rest", () => {
    expect(parseServerMessage('{"type":"history","data":"$ "}')).toEqual({ type: "history", data: "$ " });
    expect(parseServerMessage('{"type":"output","data":"hi\\r\\n"}')).toEqual({ type: "output", data: "hi\r\n" });
    expect(parseServerMessage('{"type":"exit","exit_code":null}')).toEqual({ type: "exit", exit_code: null });
    for (const bad of ['{"type":"output"}', '{"type":"Output","data":"x"}', "[]", "nope"]) expect(parseServerMessage(bad)).toBeNull();
  });
});

describe("event stream text", () => {
  it("gives the same events however the text is cut", () => {
    const text = 'event: json_patch\ndata: [{"op":"add"}]\n\n: keep-alive\n\nevent: json_patch\r\ndata: a\r\ndata: b\r\n\r\nevent: finished\ndata:\n\n';
    const expected = [
      { event: "json_patch", data: '[{"op":"add"}]' },
      { event: "json_patch", data: "a\nb" },
      { event: "finished", data: "" },
    ];
    for (const size of [1, 2, 3, 7, text.length]) {
      const parser = new SseParser();
      const events = [];
      for (let i = 0; i < text.length; i += size) events.push(...parser.push(text.slice(i, i + size)));
      expect(events, `cut every ${size}`).toEqual(expected);
    }
  });
});

describe("git action errors", () => {
  const t = translator("en");
  const refusal = (error_data: unknown, message: string | null = null) =>
    readEnvelope(new Response(JSON.stringify({ success: false, data: null, error_data, message }), { status: 200 })).catch((e: unknown) => e);

  it.each([
    ["a rebase stopped by conflicts", { type: "merge_conflicts", message: "conflict in a.txt", op: "rebase" }, "The rebase stopped with conflicts: conflict in a.txt"],
    ["a rebase already going on", { type: "rebase_in_progress" }, "A rebase is already in progress in the worktree."],
    ["a pull request without a working sign-in", "TOKEN_INVALID", "The GitHub sign-in is missing or has expired. Sign in again in the settings."],
    [
      "a push the account may not make",
      "INSUFFICIENT_PERMISSIONS",
      "The GitHub account may not push to or open pull requests on this repository. Enter a personal access token with access to it under Settings → GitHub and account.",
    ],
    [
      "a repository out of the account's reach",
      "REPO_NOT_FOUND_OR_NO_ACCESS",
      "The repository was not found on GitHub, or the account cannot see it. Enter a personal access token that can reach it under Settings → GitHub and account.",
    ],
  ])("%s is told in words, not as a bare status", async (_name, data, text) => {
    const error = await refusal(data);
    expect(error).toBeInstanceOf(ApiError);
    expect(errorText(gitActionError(error, t))).toBe(text);
  });

  it("keeps the envelope's own message", async () => {
    const error = await refusal(null, "GitServiceError: Branch not found: nope");
    expect(errorText(gitActionError(error, t))).toBe("GitServiceError: Branch not found: nope");
  });
});

describe("process list", () => {
  const run = (id: string, over: Partial<ExecutionProcess> = {}): ExecutionProcess => ({
    id,
    chat_id: "c",
    chat_role: "main",
    run_reason: "codingagent",
    executor_action: null,
    before_head_commit: null,
    after_head_commit: null,
    status: "running",
    exit_code: null,
    dropped: false,
    started_at: `2026-01-01T00:00:0${id}Z`,
    completed_at: null,
    created_at: `2026-01-01T00:00:0${id}Z`,
    updated_at: `2026-01-01T00:00:0${id}Z`,
    ...over,
  });
  const statuses = (doc: ProcessDoc) => sortedProcesses(doc).map((p) => `${p.id}:${p.status}`);

  it("starts from the snapshot, follows changes, and ignores the forwarded change events", () => {
    let doc: ProcessDoc = { execution_processes: {} };
    doc = applyProcessOps(doc, [{ op: "replace", path: "/execution_processes", value: { "2": run("2"), "1": run("1", { status: "completed" }) } }]);
    expect(statuses(doc)).toEqual(["1:completed", "2:running"]);
    const before = doc;
    doc = applyProcessOps(doc, [{ op: "add", path: "/entries/7", value: { db_op: "update", record: {} } }]);
    expect(doc).toBe(before);
    doc = applyProcessOps(doc, [{ op: "replace", path: "/execution_processes/2", value: run("2", { status: "killed", exit_code: -1 }) }]);
    doc = applyProcessOps(doc, [{ op: "add", path: "/execution_processes/3", value: run("3", { run_reason: "devserver" }) }]);
    expect(statuses(doc)).toEqual(["1:completed", "2:killed", "3:running"]);
    // The document the page rendered before is left as it was.
    expect(statuses(before)).toEqual(["1:completed", "2:running"]);
    doc = applyProcessOps(doc, [{ op: "remove", path: "/execution_processes/1" }]);
    doc = applyProcessOps(doc, [{ op: "remove", path: "/execution_processes/9" }]);
    expect(statuses(doc)).toEqual(["2:killed", "3:running"]);
    // A reconnection's snapshot replaces everything.
    doc = applyProcessOps(doc, [{ op: "replace", path: "/execution_processes", value: { "4": run("4") } }]);
    expect(statuses(doc)).toEqual(["4:running"]);
  });
});
