import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { useT } from "../i18n";
import { EntryView, Markdown } from "./EntryView";
import { ItemBuilder, type Item } from "./items";
import type { LogDoc } from "./doc";
import type { ExecutionProcess } from "./types";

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
          {item.exitCode !== null ? ` (${t("conv.exitCode", { code: item.exitCode })})` : ""}
        </p>
      );
  }
});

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
  const scroller = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const [atEnd, setAtEnd] = useState(true);
  // Stable between renders of the same rows: a new key function makes the
  // virtualiser lay out every row again, which a scroll must not cost.
  const getItemKey = useCallback((i: number) => items[i]!.key, [items]);
  const getScrollElement = useCallback(() => scroller.current, []);
  const estimateSize = useCallback(() => 72, []);
  // A scroll renders the rows it brings in its own task rather than inside
  // the scroll event: a fast fling then costs two short tasks a frame (the
  // rows, then the layout) instead of one long one.
  const virtualizer = useVirtualizer({ count: items.length, getScrollElement, estimateSize, overscan: 3, getItemKey, useFlushSync: false });

  const onScroll = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    const end = el.scrollHeight - el.scrollTop - el.clientHeight <= FOLLOW_SLACK;
    following.current = end;
    setAtEnd(end);
  }, []);

  const jump = useCallback(() => {
    following.current = true;
    setAtEnd(true);
    if (items.length) virtualizer.scrollToIndex(items.length - 1, { align: "end" });
  }, [items.length, virtualizer]);

  // New rows, or a row that grew: stay at the end while following.
  const total = virtualizer.getTotalSize();
  useLayoutEffect(() => {
    if (!following.current || !items.length) return;
    const el = scroller.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [items, total]);

  useEffect(() => {
    if (following.current && items.length) virtualizer.scrollToIndex(items.length - 1, { align: "end" });
    // Only on mount: the layout effect keeps it there afterwards.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const rows = virtualizer.getVirtualItems();
  return (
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
  );
}
