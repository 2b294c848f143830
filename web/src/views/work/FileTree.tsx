import { memo, useMemo, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { useT } from "../../i18n";
import { treeRows, type TreeRow } from "./diffModel";
import type { FileDiff } from "../../api/types";

const ROW = 28;

/** The changed files as a folder tree; long lists render only the rows in view. */
export function FileTree(props: { files: readonly FileDiff[]; selected: string | null; onSelect: (path: string) => void }) {
  const t = useT();
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());
  const rows = useMemo(() => treeRows(props.files, collapsed), [props.files, collapsed]);
  const scroller = useRef<HTMLDivElement>(null);
  const virtual = useVirtualizer({ count: rows.length, getScrollElement: () => scroller.current, estimateSize: () => ROW, overscan: 12 });
  const toggle = (path: string) =>
    setCollapsed((c) => {
      const next = new Set(c);
      if (!next.delete(path)) next.add(path);
      return next;
    });
  return (
    <nav className="file-tree" aria-label={t("work.diff.files")}>
      <div ref={scroller} className="file-tree-scroll" data-testid="file-tree">
        <ul style={{ height: virtual.getTotalSize() }} role="list">
          {virtual.getVirtualItems().map((item) => {
            const row = rows[item.index]!;
            return (
              <li key={row.kind + row.path} style={{ transform: `translateY(${item.start}px)`, height: ROW }}>
                <TreeItem row={row} selected={row.kind === "file" && row.path === props.selected} open={!collapsed.has(row.path)} onToggle={toggle} onSelect={props.onSelect} />
              </li>
            );
          })}
        </ul>
      </div>
    </nav>
  );
}

const TreeItem = memo(function TreeItem(props: {
  row: TreeRow;
  selected: boolean;
  open: boolean;
  onToggle: (path: string) => void;
  onSelect: (path: string) => void;
}) {
  const t = useT();
  const { row } = props;
  const indent = { paddingLeft: `${0.4 + row.depth * 0.9}rem` };
  const counts = (
    <span className="counts">
      <span className="plus">+{row.additions}</span> <span className="minus">−{row.deletions}</span>
    </span>
  );
  if (row.kind === "dir") {
    return (
      <button type="button" className="tree-row dir" style={indent} aria-expanded={props.open} onClick={() => props.onToggle(row.path)} title={row.path}>
        <span aria-hidden="true" className="caret">{props.open ? "▾" : "▸"}</span>
        <span className="name">{row.name}/</span>
        <span className="muted small">{row.files === 1 ? t("work.diff.oneFile") : t("work.diff.fileCount", { count: row.files })}</span>
        {counts}
      </button>
    );
  }
  return (
    <button
      type="button"
      className={`tree-row file change-${row.diff?.change}`}
      style={indent}
      aria-current={props.selected ? "true" : undefined}
      onClick={() => props.onSelect(row.path)}
      title={row.path}
      data-testid="tree-file"
      data-path={row.path}
    >
      <span className="change-mark" aria-label={t(`work.change.${row.diff?.change ?? "modified"}`)}>
        {changeLetter(row.diff?.change)}
      </span>
      <span className="name">{row.name}</span>
      {counts}
    </button>
  );
});

function changeLetter(change: FileDiff["change"] | undefined): string {
  switch (change) {
    case "added":
      return "A";
    case "deleted":
      return "D";
    case "renamed":
      return "R";
    case "copied":
      return "C";
    case "permissionChange":
      return "P";
    default:
      return "M";
  }
}
