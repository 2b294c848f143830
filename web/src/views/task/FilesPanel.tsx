import { useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { del, get, post, put } from "../../api";
import { useT } from "../../i18n";
import { ConfirmDialog, Dialog, ErrorBanner } from "../common";
import { filePath, taskKeys, useContextFiles, useFiles, type FileContent } from "./api";

const join = (dir: string, name: string) => (dir ? `${dir.replace(/\/+$/, "")}/${name}` : name);

export function openInEditor(taskId: string, file?: string) {
  return file ? post(`/api/tasks/${taskId}/files/open-editor`, { file_path: file }) : post(`/api/tasks/${taskId}/open-editor`, {});
}

function FileView({ taskId, path, onClose }: { taskId: string; path: string; onClose: () => void }) {
  const t = useT();
  const client = useQueryClient();
  const file = useQuery({ queryKey: taskKeys.file(taskId, path), queryFn: () => get<FileContent>(`/api/tasks/${taskId}/files/${filePath(path)}`), retry: false });
  const [text, setText] = useState<string | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const invalidate = () => void client.invalidateQueries({ queryKey: ["task", taskId] });
  const save = useMutation({
    mutationFn: () => put(`/api/tasks/${taskId}/files/${filePath(path)}`, { content: text ?? "" }),
    onSuccess: () => {
      setText(null);
      invalidate();
    },
  });
  const remove = useMutation({
    mutationFn: () => del(`/api/tasks/${taskId}/files/${filePath(path)}`),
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

/** The worktree's files, one folder at a time (the listing holds files only, so folders are typed). */
export function FilesPanel({ taskId }: { taskId: string }) {
  const t = useT();
  const [dir, setDir] = useState("");
  const [typed, setTyped] = useState("");
  const [viewing, setViewing] = useState<string | null>(null);
  const files = useFiles(taskId, dir);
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
        <form
          className="row"
          onSubmit={(e) => {
            e.preventDefault();
            setDir(typed.trim().replace(/^\/+|\/+$/g, ""));
          }}
        >
          <input aria-label={t("files.folder")} placeholder={t("files.root")} value={typed} onChange={(e) => setTyped(e.target.value)} />
          <button type="submit">{t("files.go")}</button>
        </form>
        <ErrorBanner error={files.error} />
        <ul className="file-list">
          {(files.data ?? []).map((name) => (
            <li key={name}>
              <button className="link-button" onClick={() => setViewing(join(dir, name))} data-testid="file-item">
                {name}
              </button>
            </li>
          ))}
        </ul>
      </section>
      {viewing && <FileView taskId={taskId} path={viewing} onClose={() => setViewing(null)} />}
    </>
  );
}
