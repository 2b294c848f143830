import { readSse } from "../api/sse";
import { wsUrl } from "../api/client";
import { backoffDelay } from "./backoff";
import { registerStream } from "./connection";

export type Transport = "ws" | "sse";

export interface LiveOptions {
  /** The stream's path, as `streams` in the api module gives it. */
  url: string;
  transport: Transport;
  /** Each connection that opened; `reconnected` for every one after the first. */
  onOpen?(reconnected: boolean): void;
  /** One message: a WebSocket text frame (event "message") or an SSE event. */
  onMessage(data: string, event: string): void;
  /** A connection dropped (or never opened) and is to be tried again. */
  onDrop?(): void;
  /** The server answered with an error instead of the stream (SSE only: a WebSocket refusal carries no words). */
  onRefused?(error: unknown): void;
  /**
   * After this many connections in a row that never opened, the stream is taken
   * to be gone (the server has no such process or terminal any more) and is not
   * tried again. Unset: tried again for as long as the view wants it.
   */
  giveUpAfter?: number;
  onGiveUp?(): void;
  /**
   * A snapshot asked for again and again (a diff, every few seconds while an
   * agent works): its connecting is not shown, only a drop or a refusal, so
   * that the indicator does not flicker with each request.
   */
  quietStart?: boolean;
  /** Opens the socket for the stream's path; tests hand in a fake one. */
  createSocket?(path: string): WebSocket;
}

export interface LiveStream {
  /** Sends a text frame on an open WebSocket; false when none is open. */
  send(text: string): boolean;
  /** Closes the stream for good: the view is gone, or the stream said it has nothing more to send. */
  close(): void;
}

/**
 * The one connection loop of the page: opens a stream, opens it again with
 * back-off whenever it drops, and reports its state to the connection
 * indicator from the first attempt until it is closed or given up. A stream the
 * server ended ("finished") is closed by its reader and no longer counts.
 */
export function openLive(options: LiveOptions): LiveStream {
  let link: ReturnType<typeof registerStream> | null = options.quietStart ? null : registerStream();
  const report = (state: "online" | "offline") => {
    if (state === "offline") link ??= registerStream();
    link?.set(state);
  };
  let timer: ReturnType<typeof setTimeout> | undefined;
  let socket: WebSocket | null = null;
  let controller: AbortController | null = null;
  let attempt = 0;
  let refusals = 0;
  let everOpened = false;
  let closed = false;

  const close = () => {
    if (closed) return;
    closed = true;
    clearTimeout(timer);
    socket?.close();
    controller?.abort();
    link?.dispose();
  };

  const connect = () => {
    let opened = false;
    const markOpen = () => {
      if (opened || closed) return;
      opened = true;
      attempt = 0;
      refusals = 0;
      report("online");
      const reconnected = everOpened;
      everOpened = true;
      options.onOpen?.(reconnected);
    };
    const dropped = () => {
      if (closed) return;
      if (!opened) refusals++;
      if (options.giveUpAfter !== undefined && refusals >= options.giveUpAfter) {
        close();
        options.onGiveUp?.();
        return;
      }
      report("offline");
      options.onDrop?.();
      timer = setTimeout(connect, backoffDelay(attempt++));
    };
    if (options.transport === "ws") {
      const ws = options.createSocket ? options.createSocket(options.url) : new WebSocket(wsUrl(options.url));
      socket = ws;
      ws.onopen = markOpen;
      ws.onmessage = (event: MessageEvent) => {
        if (closed || typeof event.data !== "string") return;
        markOpen();
        options.onMessage(event.data, "message");
      };
      ws.onclose = () => {
        if (socket === ws) dropped();
      };
      return;
    }
    const own = new AbortController();
    controller = own;
    readSse(
      options.url,
      (event) => {
        if (!closed) options.onMessage(event.data, event.event);
      },
      own.signal,
      markOpen,
    ).then(
      () => {
        if (!own.signal.aborted) dropped();
      },
      (error: unknown) => {
        if (own.signal.aborted) return;
        if (!opened) options.onRefused?.(error);
        dropped();
      },
    );
  };

  connect();
  return {
    send(text) {
      if (closed || !socket || socket.readyState !== socket.OPEN) return false;
      socket.send(text);
      return true;
    },
    close,
  };
}
