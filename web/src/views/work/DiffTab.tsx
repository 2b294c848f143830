import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { chats, keys, streams, useBranchStatus, useChat, useCommits, useTask } from "../../api";
import { useT } from "../../i18n";
import { ConfirmDialog, ErrorBanner } from "../common";
import { filePath } from "./diffModel";
import { DiffViewer, type DiffLayout, type FullDiffSource } from "./DiffViewer";
import { FileTree } from "./FileTree";
import { GitPanel } from "./GitPanel";
import type { BranchCommit, FileDiff } from "../../api/types";
import { useDiffStream } from "./useDiffStream";
import { useProcesses, useProjectTasks } from "../../live/documents";
import type { WorkTabProps } from "./types";
import "./work.css";

type Source = "branch" | "uncommitted";

export default function DiffTab(props: WorkTabProps) {
  const t = useT();
  const { chatId } = props;
  const task = useTask(props.taskId);
  const chat = useChat(chatId);
  const status = useBranchStatus(chatId);
  const commits = useCommits(chatId, task.data?.project_id, chat.data);
  const client = useQueryClient();
  const [source, setSource] = useState<Source>("branch");
  const [layout, setLayout] = useState<DiffLayout>(() => (localStorage.getItem("work.diff.layout") === "split" ? "split" : "unified"));
  const [version, setVersion] = useState(0);
  const [commit, setCommit] = useState<string | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [rollback, setRollback] = useState<BranchCommit | null>(null);

  const refresh = useCallback(() => {
    setVersion((v) => v + 1);
    if (!chatId) return;
    void client.invalidateQueries({ queryKey: keys.branchStatus(chatId) });
    void client.invalidateQueries({ queryKey: keys.commits(chatId) });
  }, [chatId, client]);

  // The diff streams are snapshots: ask again whenever one of the chat's runs ends.
  const processes = useProcesses(chatId);
  const ended = processes.loaded ? processes.processes.filter((p) => p.status !== "running").length : -1;
  const seenEnded = useRef(-1);
  useEffect(() => {
    if (ended < 0) return;
    if (seenEnded.current >= 0 && ended !== seenEnded.current) refresh();
    seenEnded.current = ended;
  }, [ended, refresh]);
  // A merge made in another window moves the task (to done, with a merged chat): the
  // branch's state is asked for again, so that this window's Git panel and an open
  // merge dialog follow it.
  const liveTask = useProjectTasks(task.data?.project_id).tasks[props.taskId];
  const taskMark = liveTask ? `${liveTask.status}:${liveTask.has_merged_chat}:${liveTask.updated_at}` : "";
  const seenMark = useRef("");
  useEffect(() => {
    if (!taskMark) return;
    if (seenMark.current && taskMark !== seenMark.current) refresh();
    seenMark.current = taskMark;
  }, [taskMark, refresh]);
  // While an agent or a script works in the worktree, its changes are asked for
  // again every few seconds.
  const working = processes.processes.some((p) => p.status === "running" && p.run_reason !== "devserver" && p.run_reason !== "terminal");
  useEffect(() => {
    if (!working) return;
    const timer = setInterval(() => setVersion((v) => v + 1), 5000);
    return () => clearInterval(timer);
  }, [working]);

  const url = chatId && !commit ? streams.diff(chatId, source) : null;
  const stream = useDiffStream(url, version);
  const commitDiff = useQuery({
    queryKey: keys.commitDiff(chatId ?? "", commit ?? ""),
    queryFn: () => chats.commitDiff(chatId!, commit!),
    enabled: !!chatId && !!commit,
  });
  const files: readonly FileDiff[] = commit ? (commitDiff.data?.diff_patches ?? []) : stream.files;
  const current = useMemo(() => files.find((f) => filePath(f) === selected) ?? files[0] ?? null, [files, selected]);
  const totals = useMemo(
    () => files.reduce((s, f) => ({ additions: s.additions + (f.additions ?? 0), deletions: s.deletions + (f.deletions ?? 0) }), { additions: 0, deletions: 0 }),
    [files],
  );
  const fullSource: FullDiffSource | null = chatId ? (commit ? { chatId, mode: "commit", sha: commit } : { chatId, mode: source }) : null;

  const rollbackRun = useMutation({
    mutationFn: (sha: string) => chats.rollback(chatId!, sha),
    onSuccess: () => {
      setRollback(null);
      setCommit(null);
      refresh();
    },
  });

  if (!chatId) return <p className="muted">{t("work.noChat")}</p>;
  const chooseLayout = (l: DiffLayout) => {
    setLayout(l);
    localStorage.setItem("work.diff.layout", l);
  };
  const loading = commit ? commitDiff.isPending : !stream.done && stream.files.length === 0;
  return (
    <div className="work-tab diff-tab">
      <ErrorBanner error={chat.error ?? status.error} />
      {chat.data && task.data && (
        <GitPanel chat={chat.data} projectId={task.data.project_id} status={status.data} onChanged={refresh} />
      )}
      <div className="diff-toolbar">
        {commit ? (
          <p className="commit-banner">
            {t("work.diff.viewingCommit", { sha: commit.slice(0, 7), subject: commitDiff.data?.subject ?? "" })}{" "}
            <button type="button" onClick={() => setCommit(null)}>
              {t("work.diff.backToChanges")}
            </button>
          </p>
        ) : (
          <div className="segmented" role="group" aria-label={t("work.diff.source")}>
            {(["branch", "uncommitted"] as const).map((s) => (
              <button key={s} type="button" aria-pressed={source === s} onClick={() => setSource(s)}>
                {t(s === "branch" ? "work.diff.branch" : "work.diff.uncommitted")}
              </button>
            ))}
          </div>
        )}
        <div className="segmented" role="group" aria-label={t("work.diff.layout")}>
          {(["unified", "split"] as const).map((l) => (
            <button key={l} type="button" aria-pressed={layout === l} onClick={() => chooseLayout(l)}>
              {t(l === "unified" ? "work.diff.unified" : "work.diff.split")}
            </button>
          ))}
        </div>
        <button type="button" onClick={refresh}>
          {t("work.refresh")}
        </button>
        <span className="muted" data-testid="diff-summary" data-loads={stream.loads} aria-live="polite">
          {loading ? t("common.loading") : t(files.length === 1 ? "work.diff.summaryOne" : "work.diff.summary", { files: files.length, ...totals })}
        </span>
      </div>
      <ErrorBanner error={commit ? commitDiff.error : stream.error} />
      {files.length === 0 && !loading && !stream.error && <p className="muted">{t("work.diff.empty")}</p>}
      {files.length > 0 && fullSource && (
        <div className="diff-body">
          <FileTree files={files} selected={current ? filePath(current) : null} onSelect={setSelected} />
          {current && <DiffViewer key={`${commit ?? source}:${filePath(current)}`} diff={current} layout={layout} source={fullSource} />}
        </div>
      )}
      <section className="commits" aria-label={t("work.commits.title")}>
        <h3>{t("work.commits.title")}</h3>
        <ErrorBanner error={commits.error} />
        {commits.data && commits.data.length === 0 && <p className="muted">{t("work.commits.none")}</p>}
        <ol className="commit-list" data-testid="commit-list">
          {(commits.data ?? []).map((c) => (
            <li key={c.sha} className={c.sha === commit ? "current" : undefined}>
              <button type="button" className="link-button" onClick={() => setCommit(c.sha)} aria-current={c.sha === commit ? "true" : undefined}>
                <code>{c.sha.slice(0, 7)}</code> {c.subject}
              </button>
              <span className="muted small">
                {c.author} · {new Date(c.date).toLocaleString()}
              </span>
              <button type="button" className="danger small-button" onClick={() => setRollback(c)}>
                {t("work.commits.rollback")}
              </button>
            </li>
          ))}
        </ol>
      </section>
      {rollback && (
        <ConfirmDialog
          title={t("work.commits.rollbackTitle")}
          text={t("work.commits.rollbackText", { sha: rollback.sha.slice(0, 7), subject: rollback.subject })}
          confirm={t("work.commits.rollback")}
          busy={rollbackRun.isPending}
          error={rollbackRun.error}
          onConfirm={() => rollbackRun.mutate(rollback.sha)}
          onClose={() => setRollback(null)}
        />
      )}
    </div>
  );
}
