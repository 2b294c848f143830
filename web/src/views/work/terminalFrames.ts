// The messages of the terminal socket. Both directions are JSON objects tagged by "type".

export type TerminalServerMessage =
  | { type: "history"; data: string }
  | { type: "output"; data: string }
  | { type: "exit"; exit_code: number | null }
  | { type: "error"; message: string };

export function inputFrame(data: string): string {
  return JSON.stringify({ type: "input", data });
}

/** The server reads both numbers as unsigned 16-bit; a size outside that range is refused whole. */
export function resizeFrame(rows: number, cols: number): string | null {
  const cell = (n: number) => (Number.isFinite(n) ? Math.min(65535, Math.max(1, Math.floor(n))) : null);
  const r = cell(rows);
  const c = cell(cols);
  if (r === null || c === null) return null;
  return JSON.stringify({ type: "resize", rows: r, cols: c });
}

export function parseServerMessage(text: string): TerminalServerMessage | null {
  let m: unknown;
  try {
    m = JSON.parse(text);
  } catch {
    return null;
  }
  if (!m || typeof m !== "object") return null;
  const o = m as Record<string, unknown>;
  switch (o.type) {
    case "history":
    case "output":
      return typeof o.data === "string" ? { type: o.type, data: o.data } : null;
    case "exit":
      return { type: "exit", exit_code: typeof o.exit_code === "number" ? o.exit_code : null };
    case "error":
      return { type: "error", message: typeof o.message === "string" ? o.message : "" };
    default:
      return null;
  }
}
