import { memo, useMemo, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { chats } from "../../api";
import { useT } from "../../i18n";
import { ErrorBanner } from "../common";
import { shapeOf, splitRows, unifiedRows, type LineRow, type SplitRow } from "./diffModel";
import type { FileDiff } from "../../api/types";

export type DiffLayout = "unified" | "split";

/** Where a file's full before-and-after text is asked for when the stream left it out. */
export interface FullDiffSource {
  chatId: string;
  mode: "branch" | "uncommitted" | "commit";
  sha?: string;
}

const LINE = 20;

export function DiffViewer(props: { diff: FileDiff; layout: DiffLayout; source: FullDiffSource }) {
  const t = useT();
  const [full, setFull] = useState<{ key: string; diff: FileDiff } | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const path = props.diff.newPath ?? props.diff.oldPath ?? "";
  const key = `${props.source.mode}:${props.source.sha ?? ""}:${path}`;
  const diff = full?.key === key ? full.diff : props.diff;
  const shape = shapeOf(diff);

  const loadFull = async () => {
    setLoading(true);
    setError(null);
    try {
      const answer = await chats.fileDiff(props.source.chatId, path, props.source.mode, props.source.sha);
      if (answer.diff) setFull({ key, diff: { ...answer.diff, contentOmitted: false } });
    } catch (e) {
      setError(e);
    } finally {
      setLoading(false);
    }
  };

  return (
    <section className="diff-viewer" aria-label={t("work.diff.fileDiff", { path })} data-testid="diff-viewer" data-path={path}>
      <header className="diff-file-head">
        <code className="diff-file-name">
          {props.diff.change === "renamed" || props.diff.change === "copied" ? `${props.diff.oldPath} → ${props.diff.newPath}` : path}
        </code>
        <span className="badge">{t(`work.change.${props.diff.change}`)}</span>
        <span className="counts">
          <span className="plus">+{diff.additions ?? 0}</span> <span className="minus">−{diff.deletions ?? 0}</span>
        </span>
      </header>
      <ErrorBanner error={error} />
      {shape === "text" && <Lines diff={diff} layout={props.layout} path={path} />}
      {shape === "omitted" && (
        <div className="placeholder" data-testid="diff-placeholder">
          <p>{t("work.diff.large")}</p>
          <button type="button" onClick={loadFull} disabled={loading}>
            {loading ? t("common.loading") : t("work.diff.loadFull")}
          </button>
        </div>
      )}
      {shape === "binary" && (
        <p className="placeholder" data-testid="diff-placeholder">
          {t("work.diff.binary")}
        </p>
      )}
      {shape === "unchanged" && <p className="placeholder">{t("work.diff.noContentChange")}</p>}
    </section>
  );
}

function Lines(props: { diff: FileDiff; layout: DiffLayout; path: string }) {
  const t = useT();
  const rows = useMemo(() => unifiedRows(props.diff.oldContent ?? "", props.diff.newContent ?? ""), [props.diff]);
  const pairs = useMemo(() => (props.layout === "split" ? splitRows(rows) : null), [rows, props.layout]);
  const scroller = useRef<HTMLDivElement>(null);
  const count = pairs ? pairs.length : rows.length;
  const virtual = useVirtualizer({ count, getScrollElement: () => scroller.current, estimateSize: () => LINE, overscan: 30 });
  return (
    <div
      ref={scroller}
      className={`diff-lines ${props.layout}`}
      tabIndex={0}
      role="region"
      aria-label={t("work.diff.linesOf", { path: props.path })}
      data-testid="diff-lines"
      data-rows={count}
    >
      <div style={{ height: virtual.getTotalSize(), position: "relative" }}>
        {virtual.getVirtualItems().map((item) => (
          <div key={item.index} className="diff-row-slot" style={{ transform: `translateY(${item.start}px)`, height: LINE }}>
            {pairs ? <SplitLine row={pairs[item.index]!} /> : <UnifiedLine row={rows[item.index]!} />}
          </div>
        ))}
      </div>
    </div>
  );
}

const mark = (kind: LineRow["kind"]) => (kind === "add" ? "+" : kind === "del" ? "−" : " ");

const UnifiedLine = memo(function UnifiedLine({ row }: { row: LineRow }) {
  if (row.kind === "hunk") return <div className="diff-row hunk">{row.text}</div>;
  return (
    <div className={`diff-row ${row.kind}`}>
      <span className="no">{row.oldNo ?? ""}</span>
      <span className="no">{row.newNo ?? ""}</span>
      <span className="code">
        <span className="sign">{mark(row.kind)}</span>
        {row.text}
      </span>
    </div>
  );
});

const SplitLine = memo(function SplitLine({ row }: { row: SplitRow }) {
  if (row.kind === "hunk") return <div className="diff-row hunk">{row.left?.text}</div>;
  const side = (line: LineRow | null, no: number | null | undefined, which: "left" | "right") => (
    <>
      <span className="no">{no ?? ""}</span>
      <span className={`code ${line ? (line.kind === "context" ? "context" : line.kind) : "empty"} ${which}`}>
        {line && <span className="sign">{mark(line.kind)}</span>}
        {line?.text}
      </span>
    </>
  );
  return (
    <div className="diff-row split-row">
      {side(row.left, row.left?.oldNo, "left")}
      {side(row.right, row.right?.newNo, "right")}
    </div>
  );
});
