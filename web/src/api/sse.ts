import { ApiError, readEnvelope } from "./client";

export interface SseEvent {
  event: string;
  data: string;
}

/**
 * Splits Server-Sent-Events text into events as it arrives. Chunks may end
 * anywhere, inside a line or between the two line ends of an event.
 */
export class SseParser {
  private buffer = "";
  private event = "";
  private data: string[] = [];

  push(text: string): SseEvent[] {
    const buffer = this.buffer + text;
    const out: SseEvent[] = [];
    // Lines are read by position and the rest is kept once at the end, so a
    // large chunk is not copied once per line.
    let at = 0;
    for (;;) {
      let end = at;
      while (end < buffer.length && buffer.charCodeAt(end) !== 10 && buffer.charCodeAt(end) !== 13) end++;
      if (end >= buffer.length) break;
      // A lone "\r" at the very end may be the first half of "\r\n".
      if (buffer.charCodeAt(end) === 13 && end === buffer.length - 1) break;
      const line = buffer.slice(at, end);
      at = end + (buffer.charCodeAt(end) === 13 && buffer.charCodeAt(end + 1) === 10 ? 2 : 1);
      this.line(line, out);
    }
    this.buffer = buffer.slice(at);
    return out;
  }

  private line(line: string, out: SseEvent[]) {
    if (line === "") {
      if (this.data.length || this.event) out.push({ event: this.event || "message", data: this.data.join("\n") });
      this.event = "";
      this.data = [];
      return;
    }
    if (line.startsWith(":")) return;
    const colon = line.indexOf(":");
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? "" : line.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    if (field === "event") this.event = value;
    else if (field === "data") this.data.push(value);
  }
}

/**
 * Reads an SSE answer, handing each event to `onEvent` until the stream ends or
 * `signal` aborts; `onOpen` is called once the answer is known to be the stream.
 * An answer that is not an event stream is the route's error envelope and is
 * thrown as an ApiError with its message.
 */
export async function readSse(url: string, onEvent: (e: SseEvent) => void, signal: AbortSignal, onOpen?: () => void): Promise<void> {
  let response: Response;
  try {
    response = await fetch(url, { signal, headers: { Accept: "text/event-stream" } });
  } catch (e) {
    if (signal.aborted) return;
    throw new ApiError(e instanceof Error ? e.message : String(e), 0);
  }
  if (!response.ok || !(response.headers.get("Content-Type") ?? "").includes("text/event-stream") || !response.body) {
    await readEnvelope<unknown>(response);
    throw new ApiError(`HTTP ${response.status}: not an event stream`, response.status);
  }
  onOpen?.();
  const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
  const parser = new SseParser();
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      for (const event of parser.push(value)) onEvent(event);
    }
  } catch (e) {
    if (signal.aborted) return;
    throw new ApiError(e instanceof Error ? e.message : String(e), 0);
  }
}
