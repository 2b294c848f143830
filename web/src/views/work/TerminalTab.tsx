import { useEffect, useRef, useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import "@xterm/xterm/css/xterm.css";
import { streams, terminals as terminalApi } from "../../api/endpoints";
import { keys } from "../../api/keys";
import { useT } from "../../i18n";
import { openLive, type LiveStream } from "../../live/stream";
import { ErrorBanner } from "../common";
import { inputFrame, parseServerMessage, resizeFrame } from "./terminalFrames";
import type { WorkTabProps } from "./types";
import "./work.css";

export default function TerminalTab(props: WorkTabProps) {
  const t = useT();
  const client = useQueryClient();
  const terminals = useQuery({
    queryKey: keys.terminals(props.taskId),
    queryFn: () => terminalApi.list(props.taskId),
  });
  const [chosen, setChosen] = useState<string | null>(null);
  const create = useMutation({
    mutationFn: () => terminalApi.create(props.taskId),
    onSuccess: async (created) => {
      setChosen(created.process_id);
      await client.invalidateQueries({ queryKey: keys.terminals(props.taskId) });
    },
  });
  const stop = useMutation({
    mutationFn: terminalApi.stop,
    onSuccess: (_answer, id) => {
      setChosen(id);
      return client.invalidateQueries({ queryKey: keys.terminals(props.taskId) });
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
        <TerminalView key={currentId} id={currentId} onGone={() => void client.invalidateQueries({ queryKey: keys.terminals(props.taskId) })} />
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
    let stream: LiveStream | null = null;
    const send = (frame: string | null) => {
      if (frame) stream?.send(frame);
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
    setLink("connecting");
    stream = openLive({
      url: streams.terminal(props.id),
      transport: "ws",
      onOpen: () => {
        setLink("open");
        send(resizeFrame(term.rows, term.cols));
      },
      onDrop: () => setLink("closed"),
      onMessage: (data) => {
        const m = parseServerMessage(data);
        if (!m) return;
        // A new connection replays the whole buffered output: start from a clean screen.
        if (m.type === "history") {
          term.reset();
          term.write(m.data);
        } else if (m.type === "output") {
          term.write(m.data);
        } else if (m.type === "exit") {
          setExited(true);
          term.write(`\r\n\x1b[2m${t("work.terminal.exitedLine")}\x1b[0m\r\n`);
          // Nothing more comes from a shell that has ended.
          stream?.close();
        } else {
          term.write(`\r\n${m.message}\r\n`);
        }
      },
      // Refused again and again: the server no longer has this terminal (it
      // was restarted, say). A socket that only dropped is opened again.
      giveUpAfter: 3,
      onGiveUp: () => {
        setLink("gone");
        props.onGone();
      },
    });
    term.focus();
    return () => {
      observer.disconnect();
      input.dispose();
      resized.dispose();
      stream?.close();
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
