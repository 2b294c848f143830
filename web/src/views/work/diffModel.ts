import { structuredPatch } from "diff";
import type { FileDiff } from "../../api/types";

// ---- the diff stream ----

/** One JSON Pointer segment back to its text ("~1" is "/", "~0" is "~"). */
export function unescapeSegment(segment: string): string {
  return segment.replace(/~1/g, "/").replace(/~0/g, "~");
}

export function filePath(diff: FileDiff): string {
  return diff.newPath ?? diff.oldPath ?? "";
}

interface PatchOp {
  op: string;
  path: string;
  value?: unknown;
}

/**
 * Applies one "json_patch" event of a diff stream to the files gathered so far,
 * keyed by path. Operations that do not address a file entry are ignored.
 */
export function applyDiffOps(files: Map<string, FileDiff>, ops: unknown): void {
  if (!Array.isArray(ops)) return;
  for (const raw of ops as PatchOp[]) {
    if (!raw || typeof raw.path !== "string" || !raw.path.startsWith("/entries/")) continue;
    const key = unescapeSegment(raw.path.slice("/entries/".length));
    if (raw.op === "remove") {
      files.delete(key);
      continue;
    }
    if (raw.op !== "add" && raw.op !== "replace") continue;
    const value = raw.value as { type?: string; content?: FileDiff } | undefined;
    if (value?.type !== "DIFF" || !value.content || typeof value.content !== "object") continue;
    files.set(key, value.content);
  }
}

// ---- what a file can show ----

export type DiffShape = "text" | "omitted" | "binary" | "unchanged";

/**
 * Whether a file's change can be shown as lines. A side the change needs but
 * that came without text is a file git could not read as text; contents the
 * stream left out to stay small can be asked for one file at a time.
 */
export function shapeOf(diff: FileDiff): DiffShape {
  if (diff.contentOmitted) return "omitted";
  const needsOld = diff.change !== "added";
  const needsNew = diff.change !== "deleted";
  if ((needsOld && diff.oldContent === null) || (needsNew && diff.newContent === null)) return "binary";
  if ((diff.oldContent ?? "") === (diff.newContent ?? "")) return "unchanged";
  return "text";
}

// ---- the file tree ----

export interface TreeRow {
  kind: "dir" | "file";
  /** Full path; for a directory row of merged single-child folders, the deepest one's. */
  path: string;
  /** What the row shows: a file's name, or the folder names it stands for joined by "/". */
  name: string;
  depth: number;
  additions: number;
  deletions: number;
  /** Files below a directory row. */
  files: number;
  diff?: FileDiff;
}

interface Dir {
  name: string;
  path: string;
  dirs: Map<string, Dir>;
  files: { name: string; diff: FileDiff }[];
  additions: number;
  deletions: number;
  count: number;
}

const newDir = (name: string, path: string): Dir => ({ name, path, dirs: new Map(), files: [], additions: 0, deletions: 0, count: 0 });

/** Line counts of a file: the server's when it gave them, else counted from its texts. */
export function lineCounts(diff: FileDiff): { additions: number; deletions: number } {
  if (diff.additions !== null || diff.deletions !== null) return { additions: diff.additions ?? 0, deletions: diff.deletions ?? 0 };
  if (shapeOf(diff) !== "text") return { additions: 0, deletions: 0 };
  let additions = 0;
  let deletions = 0;
  for (const row of unifiedRows(diff.oldContent ?? "", diff.newContent ?? "")) {
    if (row.kind === "add") additions++;
    else if (row.kind === "del") deletions++;
  }
  return { additions, deletions };
}

const byName = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

/**
 * The changed files as tree rows: folders before files, each sorted by name,
 * chains of folders with a single subfolder and no files shown as one row,
 * the contents of collapsed folders left out.
 */
export function treeRows(diffs: readonly FileDiff[], collapsed: ReadonlySet<string> = new Set(), counts = lineCounts): TreeRow[] {
  const root = newDir("", "");
  for (const diff of diffs) {
    const parts = filePath(diff).split("/");
    const name = parts.pop() ?? "";
    const { additions, deletions } = counts(diff);
    let dir = root;
    const chain = [root];
    for (const part of parts) {
      const path = dir.path ? `${dir.path}/${part}` : part;
      let next = dir.dirs.get(part);
      if (!next) {
        next = newDir(part, path);
        dir.dirs.set(part, next);
      }
      dir = next;
      chain.push(dir);
    }
    dir.files.push({ name, diff });
    for (const d of chain) {
      d.additions += additions;
      d.deletions += deletions;
      d.count += 1;
    }
  }
  const rows: TreeRow[] = [];
  const walk = (dir: Dir, depth: number) => {
    for (const key of [...dir.dirs.keys()].sort(byName)) {
      let sub = dir.dirs.get(key)!;
      let name = sub.name;
      while (sub.files.length === 0 && sub.dirs.size === 1) {
        sub = sub.dirs.values().next().value as Dir;
        name += `/${sub.name}`;
      }
      rows.push({ kind: "dir", path: sub.path, name, depth, additions: sub.additions, deletions: sub.deletions, files: sub.count });
      if (!collapsed.has(sub.path)) walk(sub, depth + 1);
    }
    for (const f of [...dir.files].sort((a, b) => byName(a.name, b.name))) {
      const { additions, deletions } = counts(f.diff);
      rows.push({ kind: "file", path: filePath(f.diff), name: f.name, depth, additions, deletions, files: 1, diff: f.diff });
    }
  };
  walk(root, 0);
  return rows;
}

// ---- line rows ----

export interface LineRow {
  kind: "hunk" | "context" | "add" | "del";
  oldNo: number | null;
  newNo: number | null;
  text: string;
}

/**
 * The unified rows of two texts: hunk headers, then context, removed and added
 * lines with their line numbers. A change too large to compare within the time
 * given is shown as every old line removed and every new line added.
 */
export function unifiedRows(oldText: string, newText: string, context = 3, timeout = 1500): LineRow[] {
  const patch = structuredPatch("a", "b", oldText, newText, undefined, undefined, { context, timeout });
  const rows: LineRow[] = [];
  if (!patch) {
    const oldLines = splitLines(oldText);
    const newLines = splitLines(newText);
    rows.push({ kind: "hunk", oldNo: null, newNo: null, text: `@@ -1,${oldLines.length} +1,${newLines.length} @@` });
    oldLines.forEach((text, i) => rows.push({ kind: "del", oldNo: i + 1, newNo: null, text }));
    newLines.forEach((text, i) => rows.push({ kind: "add", oldNo: null, newNo: i + 1, text }));
    return rows;
  }
  for (const hunk of patch.hunks) {
    // An empty side is written as starting before its first line, as git writes it.
    const oldStart = hunk.oldLines === 0 ? hunk.oldStart - 1 : hunk.oldStart;
    const newStart = hunk.newLines === 0 ? hunk.newStart - 1 : hunk.newStart;
    rows.push({ kind: "hunk", oldNo: null, newNo: null, text: `@@ -${oldStart},${hunk.oldLines} +${newStart},${hunk.newLines} @@` });
    let oldNo = hunk.oldStart;
    let newNo = hunk.newStart;
    for (const line of hunk.lines) {
      const mark = line[0];
      const text = line.slice(1);
      if (mark === "+") rows.push({ kind: "add", oldNo: null, newNo: newNo++, text });
      else if (mark === "-") rows.push({ kind: "del", oldNo: oldNo++, newNo: null, text });
      else if (mark === " ") rows.push({ kind: "context", oldNo: oldNo++, newNo: newNo++, text });
      // "\ No newline at end of file" carries no line of its own.
    }
  }
  return rows;
}

function splitLines(text: string): string[] {
  if (text === "") return [];
  const lines = text.split("\n");
  if (lines[lines.length - 1] === "") lines.pop();
  return lines;
}

export interface SplitRow {
  kind: "hunk" | "line";
  left: LineRow | null;
  right: LineRow | null;
}

/**
 * Side-by-side rows: context lines face themselves; within one run of changes
 * the n-th removed line faces the n-th added line, and whatever one side has
 * more faces an empty cell.
 */
export function splitRows(rows: readonly LineRow[]): SplitRow[] {
  const out: SplitRow[] = [];
  let dels: LineRow[] = [];
  let adds: LineRow[] = [];
  const flush = () => {
    const n = Math.max(dels.length, adds.length);
    for (let i = 0; i < n; i++) out.push({ kind: "line", left: dels[i] ?? null, right: adds[i] ?? null });
    dels = [];
    adds = [];
  };
  for (const row of rows) {
    if (row.kind === "del") {
      // A removal after additions starts a new run.
      if (adds.length) flush();
      dels.push(row);
    } else if (row.kind === "add") {
      adds.push(row);
    } else {
      flush();
      out.push(row.kind === "hunk" ? { kind: "hunk", left: row, right: row } : { kind: "line", left: row, right: row });
    }
  }
  flush();
  return out;
}
