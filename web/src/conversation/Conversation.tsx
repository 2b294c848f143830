import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState } from "react";
import { elementScroll, useVirtualizer, type Virtualizer } from "@tanstack/react-virtual";
import { useT } from "../i18n";
import { CutShortProcesses, EntryView, Markdown, RunningProcesses } from "./EntryView";
import { ItemBuilder, type Item } from "./items";
import type { LogDoc } from "./doc";
import type { ExecutionProcess } from "../api/types";

const Row = memo(function Row({ item }: { item: Item }) {
  const t = useT();
  switch (item.kind) {
    case "prompt":
      return (
        <div className="msg user prompt" data-testid="user-prompt">
          <Markdown text={item.text} />
        </div>
      );
    case "entry":
      return <EntryView entry={item.entry} processId={item.processId} />;
    case "group":
      return (
        <details className="group" data-testid="entry-group">
          <summary>{t(item.action === "file_read" ? "conv.groupRead" : "conv.groupSearch", { count: item.entries.length })}</summary>
          {item.entries.map((e, i) => (
            <EntryView key={i} entry={e} processId={item.processId} />
          ))}
        </details>
      );
    case "working":
      return (
        <p className="working muted" data-testid="working">
          <span className="spinner" aria-hidden="true" /> {t("conv.working")}
        </p>
      );
    case "ended":
      return (
        <p className={`turn-end s-${item.status}`} data-testid="turn-end">
          {t(`conv.turn.${item.status}`)}
          {item.exitCode === null ? "" : ` (${item.exitCode === SIGNAL_EXIT ? t("conv.exitSignal") : t("conv.exitCode", { code: item.exitCode })})`}
        </p>
      );
  }
});

/** The exit code the server records for a run that a signal ended (a real exit code is never negative). */
const SIGNAL_EXIT = -1;

/** Distance from the end, in pixels, within which the view counts as following it. */
const FOLLOW_SLACK = 48;

/**
 * The chat's conversation, virtualised so that only the rows on screen exist.
 * While the user is at the end it follows new rows; once they scroll up it
 * stays put and offers a way back to the latest row.
 */
export function Conversation({ processes, docs }: { processes: readonly ExecutionProcess[]; docs: ReadonlyMap<string, LogDoc> }) {
  const t = useT();
  const [builder] = useState(() => new ItemBuilder());
  const items = useMemo(() => builder.build(processes, docs), [builder, processes, docs]);
  const runningKey = processes.filter((p) => p.status === "running").map((p) => p.id).join(",");
  const running = useMemo(() => new Set(runningKey ? runningKey.split(",") : []), [runningKey]);
  const cutKey = processes.filter((p) => p.status === "failed" || p.status === "killed").map((p) => p.id).join(",");
  const cutShort = useMemo(() => new Set(cutKey ? cutKey.split(",") : []), [cutKey]);
  const scroller = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const [atEnd, setAtEnd] = useState(true);
  // Stable between renders of the same rows: a new key function makes the
  // virtualiser lay out every row again, which a scroll must not cost.
  const getItemKey = useCallback((i: number) => items[i]!.key, [items]);
  const getScrollElement = useCallback(() => scroller.current, []);
  const estimateSize = useCallback(() => 72, []);
  // Where the last scroll made by this view (to the end) or by the
  // virtualiser (keeping rows in place as they are measured) left the
  // offset. A scroll event that finds it there is not the user's and
  // neither starts nor stops following: measured rows move the offset while
  // the height on the page still waits for its render, so such an event
  // could look like a scroll away from the end.
  const ours = useRef<number | null>(null);
  // The offset the last scroll event or our own scroll left: a user leaves the
  // end by scrolling up from there.
  const lastTop = useRef(0);
  const scrollToFn = useCallback((offset: number, options: { adjustments?: number; behavior?: ScrollBehavior }, instance: Virtualizer<HTMLDivElement, Element>) => {
    elementScroll(offset, options, instance);
    ours.current = scroller.current?.scrollTop ?? null;
    if (ours.current !== null) lastTop.current = ours.current;
  }, []);
  // A scroll renders the rows it brings in its own task rather than inside
  // the scroll event: a fast fling then costs two short tasks a frame (the
  // rows, then the layout) instead of one long one.
  const virtualizer = useVirtualizer({ count: items.length, getScrollElement, estimateSize, overscan: 3, getItemKey, useFlushSync: false, scrollToFn });

  // Following the end is done by the scroll offset alone, never by the
  // virtualiser's scroll to an index: that one goes on correcting towards
  // its row for a few frames, so rows arriving meanwhile would be pulled
  // back above the end and the view would stop following.
  const toEnd = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    el.scrollTop = el.scrollHeight;
    ours.current = el.scrollTop;
    lastTop.current = el.scrollTop;
  }, []);

  const onScroll = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    const top = el.scrollTop;
    const mine = ours.current !== null && Math.abs(top - ours.current) < 2;
    const previous = lastTop.current;
    ours.current = null;
    lastTop.current = top;
    if (mine) return;
    const end = el.scrollHeight - top - el.clientHeight <= FOLLOW_SLACK;
    // A row measured taller below the view moves the end away before this view
    // has caught up with it: the view did not move, so it still follows.
    if (!end && following.current && top >= previous - 1) {
      toEnd();
      return;
    }
    following.current = end;
    setAtEnd(end);
  }, [toEnd]);

  const jump = useCallback(() => {
    following.current = true;
    setAtEnd(true);
    toEnd();
  }, [toEnd]);

  // New rows, or a row measured at another height: stay at the end while following.
  const total = virtualizer.getTotalSize();
  useLayoutEffect(() => {
    if (following.current && items.length) toEnd();
  }, [items, total, toEnd]);

  const rows = virtualizer.getVirtualItems();
  return (
    <RunningProcesses.Provider value={running}>
      <CutShortProcesses.Provider value={cutShort}>
      <div className="conversation-wrap">
        <div
          className="conversation"
          ref={scroller}
          onScroll={onScroll}
          role="log"
          aria-label={t("conv.title")}
          aria-live="off"
          tabIndex={0}
          data-testid="conversation"
        >
          {items.length === 0 ? (
            <p className="muted empty">{t("conv.empty")}</p>
          ) : (
            <div style={{ height: total, position: "relative", width: "100%" }}>
              {rows.map((row) => (
                <div
                  key={row.key}
                  data-index={row.index}
                  ref={virtualizer.measureElement}
                  className="row-slot"
                  style={{ position: "absolute", top: 0, left: 0, width: "100%", transform: `translateY(${row.start}px)` }}
                >
                  <Row item={items[row.index]!} />
                </div>
              ))}
            </div>
          )}
        </div>
        {!atEnd && (
          <button className="jump" onClick={jump} data-testid="jump-latest">
            {t("conv.jumpLatest")}
          </button>
        )}
      </div>
      </CutShortProcesses.Provider>
    </RunningProcesses.Provider>
  );
}
