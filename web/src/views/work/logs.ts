import { AnsiUp } from "ansi_up";

// Raw process output arrives as conversation patches, one entry per chunk:
// {"JsonPatch":[{"op":"add","path":"/entries/N","value":{"type":"STDOUT","content":"..."}}]},
// and the end as {"finished":true}.

export interface LogChunk {
  index: number;
  stream: "stdout" | "stderr";
  text: string;
}

export type LogFrame = { kind: "chunks"; chunks: LogChunk[] } | { kind: "finished" } | { kind: "ignored" };

export function parseLogFrame(text: string): LogFrame {
  let message: unknown;
  try {
    message = JSON.parse(text);
  } catch {
    return { kind: "ignored" };
  }
  if (!message || typeof message !== "object") return { kind: "ignored" };
  if ((message as { finished?: unknown }).finished === true) return { kind: "finished" };
  const ops = (message as { JsonPatch?: unknown }).JsonPatch;
  if (!Array.isArray(ops)) return { kind: "ignored" };
  const chunks: LogChunk[] = [];
  for (const op of ops as { op?: string; path?: string; value?: { type?: string; content?: unknown } }[]) {
    const m = typeof op?.path === "string" ? /^\/entries\/(\d+)$/.exec(op.path) : null;
    if (!m || (op.op !== "add" && op.op !== "replace")) continue;
    const type = op.value?.type;
    if ((type !== "STDOUT" && type !== "STDERR") || typeof op.value?.content !== "string") continue;
    chunks.push({ index: Number(m[1]), stream: type === "STDOUT" ? "stdout" : "stderr", text: op.value.content });
  }
  return chunks.length ? { kind: "chunks", chunks } : { kind: "ignored" };
}

/**
 * Turns a process's output into HTML a chunk at a time. Colours and styles carry
 * over from one chunk to the next, as in a terminal. Everything else in the
 * output is escaped: it comes from programs the user did not write, so it must
 * never become markup; only http(s) links of OSC 8 sequences become links.
 */
export class AnsiLog {
  private readonly converter = new AnsiUp();

  constructor() {
    this.converter.escape_html = true;
    this.converter.use_classes = true;
    this.converter.url_allowlist = { http: 1, https: 1 };
  }

  html(text: string): string {
    return this.converter.ansi_to_html(text);
  }
}
