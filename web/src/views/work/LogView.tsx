import { useEffect, useRef, useState } from "react";
import { streams } from "../../api/endpoints";
import { useT } from "../../i18n";
import { openLive } from "../../live/stream";
import { AnsiLog, parseLogFrame } from "./logs";

/**
 * The raw output of one process over its log socket, coloured. Chunks are
 * appended to the element directly: a long log is never re-rendered whole. A
 * socket that drops before the end is opened again and replays from the start.
 */
export function LogView(props: { processId: string; label: string }) {
  const t = useT();
  const pre = useRef<HTMLPreElement>(null);
  const [finished, setFinished] = useState(false);
  const [empty, setEmpty] = useState(true);
  const [missing, setMissing] = useState(false);
  useEffect(() => {
    const el = pre.current;
    if (!el) return;
    let log = new AnsiLog();
    let next = 0;
    setFinished(false);
    setMissing(false);
    const stream = openLive({
      url: streams.rawLogs(props.processId),
      transport: "ws",
      // Each connection replays the output from the start.
      onOpen: () => {
        el.textContent = "";
        setEmpty(true);
        log = new AnsiLog();
        next = 0;
      },
      onMessage: (data) => {
        const frame = parseLogFrame(data);
        if (frame.kind === "finished") {
          setFinished(true);
          stream.close();
          return;
        }
        if (frame.kind !== "chunks") return;
        const follow = el.scrollHeight - el.scrollTop - el.clientHeight < 24;
        let html = "";
        for (const chunk of frame.chunks) {
          // A replayed index this connection already showed is skipped.
          if (chunk.index < next) continue;
          next = chunk.index + 1;
          const part = log.html(chunk.text);
          html += chunk.stream === "stderr" ? `<span class="stderr">${part}</span>` : part;
        }
        if (!html) return;
        el.insertAdjacentHTML("beforeend", html);
        setEmpty(false);
        if (follow) el.scrollTop = el.scrollHeight;
      },
      // Refused outright: the process has no output to show (none kept, or not
      // one that writes any). Only a socket that dropped is opened again.
      giveUpAfter: 3,
      onGiveUp: () => setMissing(true),
    });
    return () => stream.close();
  }, [props.processId]);
  return (
    <section className="log-view" aria-label={t("work.logs.of", { label: props.label })}>
      <pre ref={pre} className="log ansi" tabIndex={0} data-testid="raw-log" data-finished={finished ? "true" : "false"} />
      {empty && <p className="muted small">{missing ? t("work.logs.missing") : finished ? t("work.logs.empty") : t("work.logs.waiting")}</p>}
      {finished && <p className="muted small">{t("work.logs.end")}</p>}
    </section>
  );
}
