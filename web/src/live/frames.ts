import type { Operation } from "fast-json-patch";

// A live stream's messages: JSON patches, then, for a stream with an end, a
// "finished" mark. A WebSocket frame holds {"JsonPatch":[...]} or
// {"finished":true}; an SSE stream names them as events ("json_patch" with the
// operations as data, "finished").

export type Frame = { kind: "patch"; ops: Operation[] } | { kind: "finished" } | null;

/** Reads one text frame of a WebSocket stream. */
export function readFrame(text: string): Frame {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  return frameOf(value);
}

/** One message of a stream, as its frame's JSON holds it. */
export function frameOf(value: unknown): Frame {
  if (!value || typeof value !== "object") return null;
  const v = value as { JsonPatch?: unknown; finished?: unknown };
  if (Array.isArray(v.JsonPatch)) return { kind: "patch", ops: v.JsonPatch as Operation[] };
  if (v.finished === true) return { kind: "finished" };
  return null;
}

/** Reads one event of an SSE stream. */
export function readSseFrame(event: string, data: string): Frame {
  if (event === "finished") return { kind: "finished" };
  if (event !== "json_patch") return null;
  try {
    const ops: unknown = JSON.parse(data);
    return Array.isArray(ops) ? { kind: "patch", ops: ops as Operation[] } : null;
  } catch {
    return null;
  }
}
