import { useEffect, useRef, useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import "@xterm/xterm/css/xterm.css";
import { get, post, qs, wsUrl } from "../../api";
import { useT } from "../../i18n";
import { backoffDelay } from "../../live/backoff";
import { ErrorBanner } from "../common";
import type { TerminalInfo } from "./model";
import { workKeys } from "./queries";
import { inputFrame, parseServerMessage, resizeFrame } from "./terminalFrames";
import type { WorkTabProps } from "./types";
import "./work.css";

export default function TerminalTab(props: WorkTabProps) {
  const t = useT();
  const client = useQueryClient();
  const terminals = useQuery({
    queryKey: workKeys.terminals(props.taskId),
    queryFn: async () => (await get<{ terminals: TerminalInfo[] }>(`/api/terminals/list${qs({ task_id: props.taskId })}`)).terminals,
  });
  const [chosen, setChosen] = useState<string | null>(null);
  const create = useMutation({
    mutationFn: () => post<{ process_id: string; shell_name: string }>("/api/terminals/create", { task_id: props.taskId }),
    onSuccess: async (created) => {
      setChosen(created.process_id);
      await client.invalidateQueries({ queryKey: workKeys.terminals(props.taskId) });
    },
  });
  const stop = useMutation({
    mutationFn: (id: string) => post<null>(`/api/terminals/${id}/stop`),
    onSuccess: (_answer, id) => {
      setChosen(id);
      return client.invalidateQueries({ queryKey: workKeys.terminals(props.taskId) });
    },
  });
  const list = terminals.data ?? [];
  // The chosen terminal stays in view when it leaves the list (just stopped, its
  // end shown) and before it appears there (just created).
  const currentId = chosen ?? list[list.length - 1]?.process_id ?? null;
  return (
    <div className="work-tab terminal-tab">
      <div className="diff-toolbar">
        {list.length > 1 && (
          <label className="inline">
            {t("work.terminal.choose")}
            <select value={currentId ?? ""} onChange={(e) => setChosen(e.target.value)}>
              {list.map((x, i) => (
                <option key={x.process_id} value={x.process_id}>
                  {t("work.terminal.name", { n: i + 1, shell: x.shell_name })}
                </option>
              ))}
            </select>
          </label>
        )}
        <button type="button" onClick={() => create.mutate()} disabled={create.isPending}>
          {t("work.terminal.new")}
        </button>
        {currentId && list.some((x) => x.process_id === currentId) && (
          <button type="button" className="danger" onClick={() => stop.mutate(currentId)} disabled={stop.isPending}>
            {t("work.terminal.stop")}
          </button>
        )}
      </div>
      <ErrorBanner error={terminals.error ?? create.error ?? stop.error} />
      {terminals.isSuccess && !currentId && <p className="muted">{t("work.terminal.none")}</p>}
      {currentId && (
        <TerminalView key={currentId} id={currentId} onGone={() => void client.invalidateQueries({ queryKey: workKeys.terminals(props.taskId) })} />
      )}
    </div>
  );
}

function TerminalView(props: { id: string; onGone: () => void }) {
  const t = useT();
  const box = useRef<HTMLDivElement>(null);
  const [exited, setExited] = useState(false);
  const [size, setSize] = useState<{ rows: number; cols: number } | null>(null);
  const [link, setLink] = useState<"connecting" | "open" | "closed" | "gone">("connecting");
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const dark = document.documentElement.dataset.theme === "dark";
    const term = new Terminal({
      cursorBlink: true,
      fontSize: 13,
      fontFamily: "ui-monospace, SFMono-Regular, Menlo, Consolas, monospace",
      theme: dark ? { background: "#0b0e13", foreground: "#e6e9ef" } : { background: "#1b2230", foreground: "#f6f7f9" },
      scrollback: 5000,
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(el);
    let socket: WebSocket | null = null;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let attempt = 0;
    let closed = false;
    let ended = false;
    const send = (frame: string | null) => {
      if (frame && socket?.readyState === WebSocket.OPEN) socket.send(frame);
    };
    const refit = () => {
      try {
        fit.fit();
      } catch {
        // Not laid out yet.
      }
      setSize({ rows: term.rows, cols: term.cols });
    };
    refit();
    const input = term.onData((data) => send(inputFrame(data)));
    const resized = term.onResize(({ rows, cols }) => {
      setSize({ rows, cols });
      send(resizeFrame(rows, cols));
    });
    const observer = new ResizeObserver(() => refit());
    observer.observe(el);
    const open = () => {
      setLink("connecting");
      const ws = new WebSocket(wsUrl(`/api/terminals/${props.id}/stream`));
      socket = ws;
      let opened = false;
      ws.onopen = () => {
        opened = true;
        attempt = 0;
        setLink("open");
        send(resizeFrame(term.rows, term.cols));
      };
      ws.onmessage = (event) => {
        if (typeof event.data !== "string") return;
        const m = parseServerMessage(event.data);
        if (!m) return;
        // A new connection replays the whole buffered output: start from a clean screen.
        if (m.type === "history") {
          term.reset();
          term.write(m.data);
        } else if (m.type === "output") {
          term.write(m.data);
        } else if (m.type === "exit") {
          ended = true;
          setExited(true);
          term.write(`\r\n\x1b[2m${t("work.terminal.exitedLine")}\x1b[0m\r\n`);
        } else {
          term.write(`\r\n${m.message}\r\n`);
        }
      };
      ws.onclose = () => {
        if (closed) return;
        // Refused again and again: the server no longer has this terminal (it
        // was restarted, say). A socket that only dropped is opened again.
        if (!opened && attempt >= 2) {
          setLink("gone");
          props.onGone();
          return;
        }
        setLink("closed");
        if (!ended) timer = setTimeout(open, backoffDelay(attempt++));
      };
    };
    open();
    term.focus();
    return () => {
      closed = true;
      clearTimeout(timer);
      observer.disconnect();
      input.dispose();
      resized.dispose();
      socket?.close();
      term.dispose();
    };
  }, [props.id, t]);
  return (
    <section className="terminal-view" aria-label={t("work.terminal.title")}>
      <p className="muted small" role="status" data-testid="terminal-state">
        {exited
          ? t("work.terminal.exited")
          : link === "gone"
            ? t("work.terminal.gone")
            : link === "open"
              ? t("work.terminal.connected")
              : t("work.terminal.connecting")}
        {size && ` · ${size.cols}×${size.rows}`}
      </p>
      <div ref={box} className="terminal-box" data-testid="terminal" data-rows={size?.rows} data-cols={size?.cols} />
    </section>
  );
}
