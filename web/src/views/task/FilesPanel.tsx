import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { useMutation, useQueries, useQuery, useQueryClient } from "@tanstack/react-query";
import { useT } from "../../i18n";
import { ConfirmDialog, Dialog, ErrorBanner } from "../common";
import { filesystem, keys, tasks, useContextFiles } from "../../api";

const join = (dir: string, name: string) => (dir ? `${dir.replace(/\/+$/, "")}/${name}` : name);

export const openInEditor = tasks.openEditor;

function FileView({ taskId, path, onClose }: { taskId: string; path: string; onClose: () => void }) {
  const t = useT();
  const client = useQueryClient();
  const file = useQuery({ queryKey: keys.file(taskId, path), queryFn: () => tasks.file(taskId, path), retry: false });
  const [text, setText] = useState<string | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const invalidate = () => void client.invalidateQueries({ queryKey: keys.task(taskId) });
  const save = useMutation({
    mutationFn: () => tasks.saveFile(taskId, path, text ?? ""),
    onSuccess: () => {
      setText(null);
      invalidate();
    },
  });
  const remove = useMutation({
    mutationFn: () => tasks.removeFile(taskId, path),
    onSuccess: () => {
      invalidate();
      onClose();
    },
  });
  const open = useMutation({ mutationFn: () => openInEditor(taskId, path) });
  return (
    <Dialog title={path} onClose={onClose} wide>
      <ErrorBanner error={file.error ?? save.error ?? open.error} />
      {file.data &&
        (text === null ? (
          <pre className="file-content" tabIndex={0} data-testid="file-content">
            {file.data.content}
          </pre>
        ) : (
          <label>
            <span className="sr-only">{path}</span>
            <textarea className="file-edit" rows={18} value={text} onChange={(e) => setText(e.target.value)} data-autofocus />
          </label>
        ))}
      <div className="actions">
        <button type="button" className="danger" onClick={() => setConfirmDelete(true)}>
          {t("common.delete")}
        </button>
        <button type="button" onClick={() => open.mutate()}>
          {t("files.openEditor")}
        </button>
        {text === null ? (
          <button type="button" disabled={!file.data} onClick={() => setText(file.data?.content ?? "")}>
            {t("files.edit")}
          </button>
        ) : (
          <button type="button" className="primary" disabled={save.isPending} onClick={() => save.mutate()}>
            {t("common.save")}
          </button>
        )}
        <button type="button" onClick={onClose}>
          {t("common.close")}
        </button>
      </div>
      {confirmDelete && (
        <ConfirmDialog
          title={t("files.deleteTitle")}
          text={t("files.deleteText", { path })}
          confirm={t("common.delete")}
          busy={remove.isPending}
          error={remove.error}
          onConfirm={() => remove.mutate()}
          onClose={() => setConfirmDelete(false)}
        />
      )}
    </Dialog>
  );
}

interface TreeNode {
  path: string;
  name: string;
  folder: boolean;
  level: number;
  parent: string | null;
  /** Position among the folder's contents, from 1, and their number. */
  position: number;
  siblings: number;
}

// Files change under the page (an agent, the terminal, another program): the
// open folders are asked again every few seconds and when the window regains focus.
const LISTING_REFRESH_MS = 3_000;

/**
 * A folder's contents, folders first: the folders come from the file system
 * listing of the worktree (the task's listing holds regular files only), the
 * files from the task's own listing. A task without a worktree folder shows
 * its files alone; nothing shows while its chat, which names the folder, loads.
 */
function useFolders(taskId: string, worktree: string | null | undefined, dirs: readonly string[]) {
  const fresh = { refetchInterval: LISTING_REFRESH_MS, refetchOnWindowFocus: true, retry: false } as const;
  const listings = useQueries({
    queries: dirs.flatMap((dir) => [
      { queryKey: keys.files(taskId, dir), queryFn: () => tasks.files(taskId, dir), ...fresh },
      {
        ...fresh,
        // Not before the worktree is known (its chat still loading): the folders of
        // "none" would show the files alone, then the tree would empty and refill.
        enabled: worktree !== undefined,
        queryKey: keys.folders(taskId, worktree ?? "", dir),
        queryFn: async () =>
          worktree ? (await filesystem.directory(join(worktree, dir))).entries.filter((e) => e.is_directory).map((e) => e.name) : [],
      },
    ]),
  });
  const contents = new Map<string, { folders: string[]; files: string[] } | null>();
  let error: unknown = null;
  dirs.forEach((dir, i) => {
    const files = listings[2 * i]!;
    const folders = listings[2 * i + 1]!;
    error ??= files.error ?? folders.error;
    contents.set(dir, files.data && folders.data ? { folders: folders.data, files: files.data } : null);
  });
  return { contents, error };
}

/** The rows on screen, in order: each open folder's contents below it. */
function visibleNodes(contents: Map<string, { folders: string[]; files: string[] } | null>, open: ReadonlySet<string>): TreeNode[] {
  const out: TreeNode[] = [];
  const walk = (dir: string, level: number) => {
    const c = contents.get(dir);
    if (!c) return;
    const siblings = c.folders.length + c.files.length;
    let position = 0;
    for (const name of c.folders) {
      const path = join(dir, name);
      out.push({ path, name, folder: true, level, parent: dir || null, position: ++position, siblings });
      if (open.has(path)) walk(path, level + 1);
    }
    for (const name of c.files) out.push({ path: join(dir, name), name, folder: false, level, parent: dir || null, position: ++position, siblings });
  };
  walk("", 1);
  return out;
}

/**
 * The worktree's files as a tree: folders open in place, files open in the
 * viewer. One row takes the tab stop; the arrow keys move between rows, open
 * and close folders, Home and End go to the first and last row, Enter opens.
 */
function FileTree({ taskId, worktree, onOpen }: { taskId: string; worktree: string | null | undefined; onOpen: (path: string) => void }) {
  const t = useT();
  const [open, setOpen] = useState<ReadonlySet<string>>(() => new Set());
  const [focused, setFocused] = useState<string | null>(null);
  const rows = useRef(new Map<string, HTMLLIElement>());
  const dirs = useMemo(() => ["", ...[...open].sort()], [open]);
  const { contents, error } = useFolders(taskId, worktree, dirs);
  const nodes = visibleNodes(contents, open);
  const current = nodes.find((n) => n.path === focused) ?? nodes[0];

  const toggle = (path: string, to?: boolean) =>
    setOpen((o) => {
      const next = new Set(o);
      if (to ?? !o.has(path)) next.add(path);
      else for (const p of o) if (p === path || p.startsWith(`${path}/`)) next.delete(p);
      return next;
    });
  const focus = (node: TreeNode | undefined) => {
    if (!node) return;
    setFocused(node.path);
    rows.current.get(node.path)?.focus();
  };
  const activate = (node: TreeNode) => (node.folder ? toggle(node.path) : onOpen(node.path));

  // Right on a folder whose contents are still on their way moves into it
  // once they arrive, so a quick Right, Right lands on the first child.
  const intoOnLoad = useRef<string | null>(null);
  useEffect(() => {
    const folder = intoOnLoad.current;
    if (!folder || !contents.get(folder)) return;
    intoOnLoad.current = null;
    const i = nodes.findIndex((n) => n.path === folder);
    if (current?.path === folder && nodes[i + 1]?.parent === folder) focus(nodes[i + 1]);
  });

  const onKeyDown = (e: KeyboardEvent<HTMLUListElement>) => {
    if (!current) return;
    const i = nodes.indexOf(current);
    const expanded = current.folder && open.has(current.path);
    intoOnLoad.current = null;
    switch (e.key) {
      case "ArrowDown":
        focus(nodes[i + 1]);
        break;
      case "ArrowUp":
        focus(nodes[i - 1]);
        break;
      case "Home":
        focus(nodes[0]);
        break;
      case "End":
        focus(nodes[nodes.length - 1]);
        break;
      case "ArrowRight":
        if (current.folder && !expanded) toggle(current.path, true);
        else if (expanded && !contents.get(current.path)) intoOnLoad.current = current.path;
        else if (expanded && nodes[i + 1]?.parent === current.path) focus(nodes[i + 1]);
        break;
      case "ArrowLeft":
        if (expanded) toggle(current.path, false);
        else focus(nodes.find((n) => n.path === current.parent));
        break;
      case "Enter":
        activate(current);
        break;
      default:
        return;
    }
    e.preventDefault();
  };

  // One flat list with levels and positions, as the tree pattern allows: a
  // row's name is then its own text, not its folder's contents as well.
  const row = (node: TreeNode) => {
    const expanded = node.folder && open.has(node.path);
    const here = current?.path === node.path;
    return (
      <li
        key={node.path}
        role="treeitem"
        aria-level={node.level}
        aria-setsize={node.siblings}
        aria-posinset={node.position}
        aria-expanded={node.folder ? expanded : undefined}
        aria-selected={here}
        tabIndex={here ? 0 : -1}
        ref={(el) => {
          if (el) rows.current.set(node.path, el);
          else rows.current.delete(node.path);
        }}
        onFocus={() => setFocused(node.path)}
        onClick={() => {
          setFocused(node.path);
          activate(node);
        }}
        className={node.folder ? "tree-node tree-folder" : "tree-node"}
        style={{ paddingInlineStart: `${0.3 + (node.level - 1) * 1.1}rem` }}
        data-testid={node.folder ? "tree-folder" : "file-item"}
        title={node.path}
      >
        <span className="tree-icon" aria-hidden="true">
          {node.folder ? (expanded ? "▾" : "▸") : ""}
        </span>
        {node.name}
      </li>
    );
  };

  return (
    <>
      <ErrorBanner error={error} />
      {contents.get("")?.folders.length === 0 && contents.get("")?.files.length === 0 ? (
        <p className="muted">{t("files.empty")}</p>
      ) : (
        <ul role="tree" className="file-tree-list" aria-labelledby="files-heading" onKeyDown={onKeyDown} data-testid="file-tree-list">
          {nodes.map(row)}
        </ul>
      )}
    </>
  );
}

/** The task's context files and its worktree's files. */
export function FilesPanel({ taskId, worktree }: { taskId: string; worktree?: string | null }) {
  const t = useT();
  const [viewing, setViewing] = useState<string | null>(null);
  const context = useContextFiles(taskId);
  const open = useMutation({ mutationFn: (file?: string) => openInEditor(taskId, file) });
  return (
    <>
      <section className="panel" aria-labelledby="context-heading">
        <div className="panel-head">
          <h2 id="context-heading">{t("files.context")}</h2>
        </div>
        <ErrorBanner error={context.error ?? open.error} />
        <ul className="file-list">
          {(context.data ?? []).map((f) => (
            <li key={f.relative_path}>
              <button className="link-button" onClick={() => setViewing(f.relative_path)}>
                {f.name}
              </button>
              <button className="small" onClick={() => open.mutate(f.relative_path)} aria-label={t("files.openNamed", { name: f.name })}>
                {t("files.openEditor")}
              </button>
            </li>
          ))}
          {context.data?.length === 0 && <li className="muted">{t("files.noContext")}</li>}
        </ul>
      </section>
      <section className="panel" aria-labelledby="files-heading" data-testid="files">
        <div className="panel-head">
          <h2 id="files-heading">{t("files.title")}</h2>
          <button className="small" onClick={() => open.mutate(undefined)}>
            {t("files.openTask")}
          </button>
        </div>
        <FileTree taskId={taskId} worktree={worktree} onOpen={setViewing} />
      </section>
      {viewing && <FileView taskId={taskId} path={viewing} onClose={() => setViewing(null)} />}
    </>
  );
}
