import { readSse } from "../api/sse";
import { wsUrl } from "../api/client";
import { backoffDelay, fellBehindDelay } from "./backoff";
import { registerStream } from "./connection";

export type Transport = "ws" | "sse";

/**
 * The close code of a log socket whose reader fell behind what the server
 * keeps (reason "fell behind"): what follows would leave holes, so the stream
 * is opened again and replays from its start (see `fellBehindDelay`).
 */
export const FELL_BEHIND_CLOSE = 4000;

/**
 * A connection that stayed open this long before it fell behind was keeping up
 * for a while: the next fall is taken as the first of a new run.
 */
export const FELL_BEHIND_RESET_MS = 60_000;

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
 * server ended ("finished") is closed by its reader and no longer counts. A
 * socket the server closed because its reader fell behind (`FELL_BEHIND_CLOSE`)
 * is opened again at once the first time, and after a growing pause when it
 * falls behind again soon after.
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
  // Falls behind in a row, each soon after its connection opened.
  let behind = 0;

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
    let openedAt = 0;
    const markOpen = () => {
      if (opened || closed) return;
      opened = true;
      openedAt = Date.now();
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
        if (closed || socket !== ws || typeof event.data !== "string") return;
        markOpen();
        options.onMessage(event.data, "message");
      };
      ws.onclose = (event?: CloseEvent) => {
        if (socket !== ws) return;
        if (opened && event?.code === FELL_BEHIND_CLOSE) {
          if (Date.now() - openedAt >= FELL_BEHIND_RESET_MS) behind = 0;
          reconnect(fellBehindDelay(behind++));
          return;
        }
        dropped();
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

  // Opens the stream again after `delay` ms; it starts again with its snapshot (`onOpen(true)`).
  function reconnect(delay: number) {
    if (closed) return;
    clearTimeout(timer);
    const old = socket;
    socket = null;
    old?.close();
    controller?.abort();
    if (delay <= 0) connect();
    else timer = setTimeout(connect, delay);
  }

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
